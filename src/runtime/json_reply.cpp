/*
 * Parses a runner's reply text into an ordered JSON object and counts how often each top-level key
 * occurs. member() uses those counts to refuse a key written twice. The last helper words the
 * error for a reply that ran past the capture limit.
 */
#include "runtime/json_reply.hpp"

#include "core/process.hpp"

namespace bc {

const OrderedJson* JsonReply::member(std::string_view key) const {
  auto count = key_counts.find(key);
  if (count == key_counts.end() || count->second != 1) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

std::optional<JsonReply> read_json_reply(std::string_view text) {
  if (json_text_refusal(text)) return std::nullopt;
  JsonReply reply;
  // Depth 1 is the members of the outermost object, so keys of nested objects are not counted;
  // returning true keeps every parsed value.
  auto callback = [&](int depth, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    if (event == OrderedJson::parse_event_t::key && depth == 1)
      ++reply.key_counts[parsed.get<std::string>()];
    return true;
  };
  try {
    reply.value = OrderedJson::parse(text.begin(), text.end(), callback);
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
  if (!reply.value.is_object()) return std::nullopt;
  return reply;
}

std::string oversized_reply_message(std::string_view who) {
  return std::string(who) + " printed more than " + std::to_string(kDefaultCaptureLimit) +
         " bytes on standard output";
}

}  // namespace bc
