// Whatever llama-cli prints for --list-devices, and whatever a user writes
// as an RPC endpoint: a device behind a server names that server in its
// name, and the server is one the endpoint reader accepts as it is; an
// accepted endpoint reads back the same and holds nothing a tool's list or
// a shell would split.

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "plan/rpc_endpoint.hpp"
#include "runtime/rpc_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = bc::decode_utf8_lossy(bc::fuzz::as_text(data, size));
  if (auto devices = bc::parse_device_list(text)) {
    for (const bc::SplitDevice& d : *devices) {
      FUZZ_CHECK(!d.name.empty());
      if (d.endpoint.empty()) continue;
      FUZZ_CHECK(d.name.ends_with("[" + d.endpoint + "]"));
    }
  }
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  if (auto arg = bc::parse_rpc_endpoint(first_line)) {
    FUZZ_CHECK(arg->endpoint.find_first_of(",; \t\n'\"=") == std::string::npos);
    auto again = bc::parse_rpc_endpoint(arg->endpoint);
    FUZZ_CHECK(again && again->endpoint == arg->endpoint && !again->memory_bytes);
    if (arg->memory_bytes) FUZZ_CHECK(*arg->memory_bytes > 0);
  }
  return 0;
}
