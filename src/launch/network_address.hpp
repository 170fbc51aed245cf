#pragma once
// The "HOST:PORT" of an RPC server and how exposed its host is, and the
// memory sizes a user writes by hand ("24GiB", "80GB").

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bc {

struct Endpoint {
  std::string host;  // as written, without the brackets of an IPv6 address
  uint16_t port = 0;
};

// "10.0.0.2:50052", "node1:50052", "[fd00::2]:50052".
[[nodiscard]] Expected<Endpoint> parse_endpoint(std::string_view text);

enum class AddressReach {
  Loopback,  // 127.0.0.0/8, ::1, "localhost"
  Private,   // 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10
  Public,    // any other address
  Name,      // a host name: what it resolves to is not ours to look up here
};
AddressReach address_reach(std::string_view host);

// A whole number or decimal followed by B, KB, MB, GB, TB (powers of 1000)
// or KiB, MiB, GiB, TiB (powers of 1024); case-insensitive. A bare number
// is refused: "24" could be gigabytes or bytes.
[[nodiscard]] Expected<uint64_t> parse_memory_size(std::string_view text);

}  // namespace bc
