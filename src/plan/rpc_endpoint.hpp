#pragma once
// The RPC servers a user names by hand ("HOST:PORT" or "HOST:PORT=24GiB"),
// read the same way wherever they are given: plan, tune, the device list
// and launch. A server given with its memory is a device on paper.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "plan/split_records.hpp"

namespace bc {

// One item of an --rpc list as the user wrote it.
struct RpcEndpointArg {
  std::string endpoint;  // "HOST:PORT"
  // Given by hand ("=24GiB"): the device's memory, and llama.cpp is not
  // asked about this server.
  std::optional<uint64_t> memory_bytes;
  bool operator==(const RpcEndpointArg&) const = default;
};

// "HOST:PORT" or "HOST:PORT=SIZE" with SIZE a number and one of GiB (or G),
// MiB, GB, MB (any case). HOST is a name, an IPv4 address or a bracketed IPv6 one;
// PORT 1..65535. The error is "RPC endpoint 'TEXT'" around the reason alone
// (its cause), so that a caller naming the server its own way can keep the
// reason.
[[nodiscard]] Expected<RpcEndpointArg> parse_rpc_endpoint(std::string_view text);

// Every item of a list ("a:1,b:2=8GiB", or several such lists), in order; an
// empty list, an empty item or an endpoint named twice is an error.
[[nodiscard]] Expected<std::vector<RpcEndpointArg>> parse_rpc_endpoints(
    const std::vector<std::string>& items);

// A device given by hand: named "RPC<index>[HOST:PORT]" as llama.cpp would
// name the first device of the index-th server, all its memory free, less
// llama.cpp's --fit-target as headroom.
SplitDevice paper_device(const RpcEndpointArg& arg, size_t index);

}  // namespace bc
