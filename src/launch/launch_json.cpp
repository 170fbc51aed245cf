/*
 * Renders a LaunchPlan two ways: as JSON built key by key in OrderedJson and serialised by
 * write_json, and as a commented shell summary. Both run each command's argv through shell_line,
 * so the JSON "line" and the summary line are the same.
 */
#include "launch/launch_json.hpp"

#include "launch/shell_line.hpp"

namespace bc {

OrderedJson command_json(const LaunchCommand& c) {
  OrderedJson j;
  // An empty host becomes null, and the summary calls it the host with the model.
  j["host"] = c.host.empty() ? OrderedJson(nullptr) : OrderedJson(c.host);
  j["argv"] = c.argv;
  j["purpose"] = c.purpose;
  j["line"] = shell_line(c.argv);
  return j;
}

OrderedJson device_memory_json(const DeviceMemory& d) {
  OrderedJson j;
  j["device"] = d.device;
  j["host"] = d.host.empty() ? OrderedJson(nullptr) : OrderedJson(d.host);
  j["count"] = d.count;
  j["first_layer"] = d.first_layer;
  j["layer_count"] = d.layer_count;
  j["token_embedding"] = d.token_embedding;
  j["output_head"] = d.output_head;
  j["weight_bytes"] = d.weight_bytes;
  j["kv_bytes"] = d.kv_bytes;
  j["runtime_bytes"] = d.runtime_bytes;
  j["total_bytes"] = d.total_bytes;
  // An absent limit is written as null rather than left out, so every device object has the same
  // keys.
  j["limit_bytes"] = d.limit_bytes ? OrderedJson(*d.limit_bytes) : OrderedJson(nullptr);
  j["fits"] = d.fits;
  return j;
}

std::string launch_plan_to_json(const LaunchPlan& p) {
  OrderedJson j;
  j["engine"] = p.engine;
  j["model"] = p.model;
  j["quantization"] = p.quantization;
  j["context"] = p.context;
  j["max_context"] = p.max_context ? OrderedJson(*p.max_context) : OrderedJson(nullptr);
  // The arrays are set before they are filled, so a plan with no commands or devices still writes
  // [].
  j["commands"] = OrderedJson::array();
  for (const LaunchCommand& c : p.commands) j["commands"].push_back(command_json(c));
  j["per_device"] = OrderedJson::array();
  for (const DeviceMemory& d : p.per_device) j["per_device"].push_back(device_memory_json(d));
  j["warnings"] = p.warnings;
  return write_json(j);
}

std::string launch_summary(const LaunchPlan& p) {
  std::string out = "# " + p.engine + ": " + p.model + " (" + p.quantization + ", context " +
                    std::to_string(p.context) + ")\n";
  for (const LaunchCommand& c : p.commands) {
    out += "# on " + (c.host.empty() ? std::string("the host with the model") : c.host) + ": " +
           c.purpose + "\n" + shell_line(c.argv) + "\n";
  }
  // The warnings follow all the commands, as shell comments.
  for (const std::string& w : p.warnings) out += "# warning: " + w + "\n";
  return out;
}

}  // namespace bc
