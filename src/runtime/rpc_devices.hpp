#pragma once
// The devices behind llama.cpp RPC servers, as llama.cpp itself sees them:
// `llama-cli --rpc H:P,... --list-devices` connects to every server and
// prints what each offers. We never speak the servers' protocol ourselves.
// The servers themselves, and those given by hand with their memory, are
// read by plan/rpc_endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "plan/rpc_endpoint.hpp"
#include "plan/split_records.hpp"

namespace bc {

// llama-cli's device list: after the line "Available devices:", lines
// "  NAME: DESCRIPTION (TOTAL MiB, FREE MiB free)". A device is behind the
// RPC server its name holds ("RPC0[HOST:PORT]"), or, named "RPC<n>", the
// one its description is (its name then gains "[HOST:PORT]"). Lines of any
// other form are passed over; an absent heading is an error.
[[nodiscard]] Expected<std::vector<SplitDevice>> parse_device_list(std::string_view text);

// What one `llama-cli --rpc ENDPOINTS --list-devices` run says: its
// standard output and error, and how it failed (nothing when it exited 0).
// Every endpoint's devices, or an error naming the server that is not
// reachable ("RPC server HOST:PORT is not reachable: ..."): llama-cli aborts
// at the first one that does not answer, naming it.
[[nodiscard]] Expected<std::vector<SplitDevice>> read_device_listing(
    std::string_view out, std::string_view err, const std::optional<std::string>& failure,
    const std::vector<std::string>& endpoints);

// Runs llama-cli with these endpoints (a probe's time bound) and reads its
// list. A server that cannot be reached is an error naming it: "RPC server
// HOST:PORT is not reachable: ...".
[[nodiscard]] Expected<std::vector<SplitDevice>> list_rpc_devices(
    const std::string& llama_cli, const std::vector<std::string>& endpoints);

// The devices of an --rpc list: the hand-given ones as they are, the others
// from one llama-cli listing, in the order of the list. `llama_cli` is only
// looked for (on PATH) when a server must be asked.
[[nodiscard]] Expected<std::vector<SplitDevice>> rpc_devices(
    const std::vector<RpcEndpointArg>& endpoints);

// "a:1,b:2", as the tools' --rpc takes it.
std::string rpc_argument(const std::vector<std::string>& endpoints);

}  // namespace bc
