#pragma once
// Reading the one JSON object a runner or generated script replies with.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_forms.hpp"

namespace bc {

struct JsonReply {
  OrderedJson value;
  // How often each top-level key was written: a repeated member must make
  // the reply not match instead of letting one copy silently win.
  std::map<std::string, int, std::less<>> key_counts;

  // The member when it is present exactly once.
  const OrderedJson* member(std::string_view key) const;
};

// One JSON object with nothing but JSON white space around it.
std::optional<JsonReply> read_json_reply(std::string_view text);

// A runner closed its standard input before the request was written. Every
// runner protocol lets a usable reply decide instead: a runner may refuse a
// request (a missing package, an unreadable file) before reading it.
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";

// A reply is read whole or not at all: "<who> printed more than N bytes on
// standard output", N the capture limit of the run.
std::string oversized_reply_message(std::string_view who);

}  // namespace bc
