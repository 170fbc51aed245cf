#include "runtime/rpc_devices.hpp"

#include <cctype>

#include "core/process.hpp"
#include "core/text.hpp"
#include "runtime/llamacpp_adapter.hpp"
#include "runtime/tool_helpers.hpp"

namespace bc {
namespace {

constexpr std::string_view kListHeading = "Available devices:";
constexpr uint64_t kMiB = uint64_t{1} << 20;

// "1234 MiB" -> bytes.
std::optional<uint64_t> mib_figure(std::string_view text) {
  auto words = split_whitespace(text);
  if (words.size() != 2 || words[1] != "MiB") return std::nullopt;
  auto n = parse_u64(words[0]);
  if (!n || *n > (UINT64_MAX >> 20)) return std::nullopt;
  return *n * kMiB;
}

// "NAME: DESCRIPTION (TOTAL MiB, FREE MiB free)"; the description may hold
// parentheses and colons of its own, the figures are the last parentheses.
std::optional<SplitDevice> device_line(std::string_view line) {
  line = trim(line);
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0 || !line.ends_with(" free)"))
    return std::nullopt;
  const size_t open = line.rfind(" (");
  if (open == std::string_view::npos || open < colon) return std::nullopt;
  std::string_view figures = line.substr(open + 2, line.size() - open - 2 - 6);
  const size_t comma = figures.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  auto total = mib_figure(figures.substr(0, comma));
  auto free = mib_figure(figures.substr(comma + 2));
  if (!total || !free) return std::nullopt;
  SplitDevice d;
  d.name = std::string(line.substr(0, colon));
  d.description = std::string(trim(line.substr(colon + 2, open - colon - 2)));
  d.memory_bytes = *total;
  d.free_bytes = *free;
  // Builds differ: some put the server in the name ("RPC0[HOST:PORT]"),
  // others name the device "RPC0" and describe it by its server; we name
  // it the first way, so that a name alone says where the device is.
  const size_t bracket = d.name.find('[');
  if (bracket != std::string::npos && d.name.back() == ']') {
    d.endpoint = d.name.substr(bracket + 1, d.name.size() - bracket - 2);
  } else if (d.name.starts_with("RPC")) {
    if (auto arg = parse_rpc_endpoint(d.description); arg && !arg->memory_bytes) {
      d.endpoint = arg->endpoint;
      d.name += "[" + d.endpoint + "]";
    }
  }
  return d;
}

// Whether the line names the endpoint itself, not one whose port begins
// with the same digits.
bool names_endpoint(std::string_view line, std::string_view endpoint) {
  for (size_t at = line.find(endpoint); at != std::string_view::npos;
       at = line.find(endpoint, at + 1)) {
    const size_t end = at + endpoint.size();
    if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// "…/ggml-rpc.cpp:653: Failed to connect to H:P" -> "Failed to connect to
// H:P": the place in llama.cpp's source says nothing to a user.
std::string_view without_source_place(std::string_view line) {
  const size_t cpp = line.find(".cpp:");
  if (cpp == std::string_view::npos) return line;
  const size_t colon = line.find(": ", cpp + 5);
  if (colon == std::string_view::npos) return line;
  for (char c : line.substr(cpp + 5, colon - cpp - 5))
    if (c < '0' || c > '9') return line;
  return line.substr(colon + 2);
}

// What llama-cli said about the server: the last line naming it, else the
// first line of the abort message, else its last line. (It aborts when a
// server does not answer, and a backtrace may follow.)
std::string reason_of(std::string_view err, const std::string& endpoint) {
  std::string named, last;
  const std::string text = output_text(err);
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.empty()) continue;
    if (!endpoint.empty() && names_endpoint(line, endpoint))
      named = std::string(without_source_place(line));
    if (last.empty() || line.find(".cpp:") != std::string_view::npos)
      last = std::string(without_source_place(line));
  }
  if (!named.empty()) return named;
  return last.empty() ? "llama-cli printed no reason" : last;
}

}  // namespace

Expected<std::vector<SplitDevice>> parse_device_list(std::string_view text) {
  const size_t heading = text.find(kListHeading);
  if (heading == std::string_view::npos)
    return fail("llama-cli printed no device list (no \"Available devices:\" line)");
  std::vector<SplitDevice> devices;
  for (std::string_view line : split_lines(text.substr(heading + kListHeading.size())))
    if (auto d = device_line(line)) devices.push_back(std::move(*d));
  return devices;
}

std::string rpc_argument(const std::vector<std::string>& endpoints) {
  std::string out;
  for (const std::string& e : endpoints) out += (out.empty() ? "" : ",") + e;
  return out;
}

Expected<std::vector<SplitDevice>> read_device_listing(std::string_view out, std::string_view err,
                                                       const std::optional<std::string>& failure,
                                                       const std::vector<std::string>& endpoints) {
  auto devices = parse_device_list(out);
  if (failure || !devices) {
    // llama-cli gives up at the first server that does not answer, before
    // it lists anything, and names that server.
    for (const std::string& endpoint : endpoints)
      for (std::string_view line : split_lines(err))
        if (names_endpoint(line, endpoint))
          return fail("RPC server " + endpoint + " is not reachable: " + reason_of(err, endpoint));
    return fail("llama-cli " + failure.value_or("printed no device list") +
                " while listing the devices of RPC servers " + rpc_argument(endpoints) + ": " +
                reason_of(err, ""));
  }
  for (const std::string& endpoint : endpoints) {
    bool listed = false;
    for (const SplitDevice& d : *devices) listed = listed || d.endpoint == endpoint;
    if (!listed)
      return fail("RPC server " + endpoint + " is not reachable: llama-cli listed no device of it");
  }
  return devices;
}

Expected<std::vector<SplitDevice>> list_rpc_devices(const std::string& llama_cli,
                                                    const std::vector<std::string>& endpoints) {
  ProcessRequest job;
  job.program = llama_cli;
  // The list is printed while --list-devices is read, so the servers must
  // be named before it.
  job.args = {"--rpc", rpc_argument(endpoints), "--list-devices"};
  job.kind = ChildKind::Probe;
  job.name = "llama-cli";
  job.start_context = "could not start llama-cli to list the RPC servers' devices";
  auto run = run_process(job);
  // A server on a network that drops the connection attempt keeps
  // llama-cli waiting until the bound ends it.
  if (!run)
    return fail_with(run.error(), "listing the devices of RPC servers " + rpc_argument(endpoints));
  std::optional<std::string> failure;
  if (!run->success())
    failure = run->exit_code ? "exited with status " + std::to_string(*run->exit_code)
                             : "was ended by signal " + std::to_string(run->signal.value_or(0));
  return read_device_listing(decode_utf8_lossy(run->out), decode_utf8_lossy(run->err), failure,
                             endpoints);
}

Expected<std::vector<SplitDevice>> rpc_devices(const std::vector<RpcEndpointArg>& endpoints) {
  std::vector<std::string> asked;
  for (const RpcEndpointArg& e : endpoints)
    if (!e.memory_bytes) asked.push_back(e.endpoint);
  std::vector<SplitDevice> listed;
  if (!asked.empty()) {
    auto cli = find_executable("llama-cli");
    if (!cli)
      return fail("llama-cli not found: it lists the devices behind RPC servers; " +
                  std::string(kLlamaCppInstallHint));
    auto found = list_rpc_devices(*cli, asked);
    if (!found) return std::unexpected(found.error());
    listed = std::move(*found);
  }
  std::vector<SplitDevice> out;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].memory_bytes) {
      out.push_back(paper_device(endpoints[i], i));
      continue;
    }
    for (const SplitDevice& d : listed)
      if (d.endpoint == endpoints[i].endpoint) out.push_back(d);
  }
  return out;
}

}  // namespace bc
