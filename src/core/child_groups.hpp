#pragma once
// Every child leads its own process group (it starts a new session, so a
// terminal's signals no longer reach it). The groups of running children are
// listed here, so that a signal that ends this process by its default action
// (SIGTERM, SIGHUP, SIGQUIT, SIGINT where nothing handles it) first ends
// them too: a tool must not go on writing files for a caller that is gone.
// Signals with a handler of their own (Python's SIGINT) are left alone; the
// waiting side ends the children then (see cancellation.hpp).

#include <sys/types.h>

namespace bc {

// Takes over those signals whose action is still the default, once per
// process; later calls do nothing.
void guard_child_groups();

// Adds and removes a running child's group. A group is removed before its
// leader is reaped, so that its number can never name a stranger's group.
void list_child_group(pid_t group);
void unlist_child_group(pid_t group);

}  // namespace bc
