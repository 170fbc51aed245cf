/*
 * Parses "HOST:PORT" endpoints, classifies how reachable a host is, and parses memory sizes
 * written by hand. inet_pton does all address recognition. parse_endpoint uses address_reach to
 * tell literal addresses from names, so it can refuse an unspecified address. Names are checked
 * only for their characters and are never resolved.
 */
#include "launch/network_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace bc {
namespace {

// Casts to unsigned char so bytes above 127 never reach tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Admits letters, digits, '-', '.' and '_', so IPv4 literals pass too; label lengths are not
// checked.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.') return false;
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace

Expected<Endpoint> parse_endpoint(std::string_view text) {
  const std::string shown = "'" + std::string(text) + "'";
  std::string_view host;
  std::string_view port;
  // A bracketed host must be followed directly by ':' and must parse as IPv6: "[fd00::2]:50052"
  // gives host "fd00::2".
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("RPC server " + shown + " is not [IPV6]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return fail("RPC server " + shown + ": '" + std::string(host) + "' is not an IPv6 address");
    }
  } else {
    size_t colon = text.rfind(':');
    // Exactly one colon is required, so an unbracketed IPv6 such as "fd00::2:50052" is refused
    // rather than split at its last colon.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return fail("RPC server " + shown + " is not HOST:PORT (an IPv6 address goes in brackets)");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!valid_host_name(host)) {
      return fail("RPC server " + shown + ": '" + std::string(host) +
                  "' is not a host name or address");
    }
  }
  unsigned value = 0;
  // The whole port must be consumed, so "50052x" fails. "0" and "70000" fall outside 1 to 65535.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return fail("RPC server " + shown + ": port '" + std::string(port) +
                "' is not a number from 1 to 65535");
  }
  Endpoint e{std::string(host), static_cast<uint16_t>(value)};
  if (address_reach(e.host) != AddressReach::Name) {
    in_addr a4;
    in6_addr a6;
    bool any = (inet_pton(AF_INET, e.host.c_str(), &a4) == 1 && a4.s_addr == 0) ||
               (inet_pton(AF_INET6, e.host.c_str(), &a6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a6));
    if (any) {
      return fail("RPC server " + shown + ": " + e.host +
                  " means every address of a host, not one a client can connect to");
    }
  }
  return e;
}

AddressReach address_reach(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return AddressReach::Loopback;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    // ntohl gives host order, so the shifts read leading bits: >> 24 is the first octet, and >> 20
    // and >> 16 test the /12 and /16 prefixes the header lists.
    const uint32_t a = ntohl(a4.s_addr);
    if ((a >> 24) == 127) return AddressReach::Loopback;
    if ((a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE) {
      return AddressReach::Private;
    }
    return AddressReach::Public;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return AddressReach::Loopback;
    const uint8_t first = a6.s6_addr[0];
    // Masking the lowest bit of the first byte covers the whole fc00::/7 block.
    if ((first & 0xFE) == 0xFC || IN6_IS_ADDR_LINKLOCAL(&a6)) return AddressReach::Private;
    return AddressReach::Public;
  }
  return AddressReach::Name;
}

Expected<uint64_t> parse_memory_size(std::string_view text) {
  const std::string shown = "'" + std::string(text) + "'";
  size_t unit_at = 0;
  // The number is the leading run of digits and dots. from_chars must consume all of it, so
  // "1.2.3GiB" is refused.
  while (unit_at < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[unit_at])) || text[unit_at] == '.')) {
    ++unit_at;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + unit_at, value);
  if (unit_at == 0 || ec != std::errc() || end != text.data() + unit_at) {
    return fail("memory size " + shown + " does not start with a number");
  }
  static constexpr std::array<std::pair<const char*, double>, 9> units{{
      {"b", 1.0},
      {"kb", 1e3},
      {"mb", 1e6},
      {"gb", 1e9},
      {"tb", 1e12},
      {"kib", 1024.0},
      {"mib", 1048576.0},
      {"gib", 1073741824.0},
      {"tib", 1099511627776.0},
  }};
  // The unit is trimmed and lowercased: "1.5 GiB" gives 1.5 × 1073741824 = 1610612736 bytes. An
  // empty unit matches no entry, so a bare number reaches the final error.
  const std::string unit = lower(trim(text.substr(unit_at)));
  for (const auto& [name, scale] : units) {
    if (unit != name) continue;
    const double bytes = std::round(value * scale);
    // Refuses results that round to zero, such as "0.4b", or reach 2^64, which uint64_t cannot
    // hold, before the cast.
    if (!(bytes > 0) || bytes >= 18446744073709551616.0) {
      return fail("memory size " + shown + " is not a size above zero");
    }
    return static_cast<uint64_t>(bytes);
  }
  return fail("memory size " + shown + " needs a unit: GiB, GB, MiB, MB, TiB or TB");
}

}  // namespace bc
