#include "core/child_groups.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace bc {
namespace {

// Plenty for the few children a call runs at once; a child beyond them still
// runs, it just is not ended by a signal to this process.
constexpr int kSlots = 256;
// Each slot holds the listing process in its high half and the group in its
// low half: a process forked from this one (a Python multiprocessing worker)
// inherits the list but not the children, and must not end them.
std::atomic<uint64_t> g_slots[kSlots];

uint64_t slot_value(pid_t group) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32) |
         static_cast<uint32_t>(group);
}

static_assert(std::atomic<uint64_t>::is_always_lock_free, "read inside a signal handler");

constexpr int kGuardedSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

void end_groups_then_die(int sig) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (int i = 0; i < kSlots; ++i) {
    const uint64_t slot = g_slots[i].load();
    const auto group = static_cast<pid_t>(slot & 0xffffffffu);
    if (slot != 0 && (slot >> 32) == self && group > 0) ::kill(-group, SIGKILL);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // Still blocked inside this handler: it ends the process on return.
  ::raise(sig);
}

}  // namespace

void guard_child_groups() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kGuardedSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction ours {};
      ours.sa_handler = end_groups_then_die;
      sigemptyset(&ours.sa_mask);
      for (int other : kGuardedSignals) sigaddset(&ours.sa_mask, other);
      ::sigaction(sig, &ours, nullptr);
    }
  });
}

void list_child_group(pid_t group) {
  const uint64_t value = slot_value(group);
  for (int i = 0; i < kSlots; ++i) {
    uint64_t empty = 0;
    if (g_slots[i].compare_exchange_strong(empty, value)) return;
  }
}

void unlist_child_group(pid_t group) {
  const uint64_t value = slot_value(group);
  for (int i = 0; i < kSlots; ++i) {
    uint64_t expected = value;
    if (g_slots[i].compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace bc
