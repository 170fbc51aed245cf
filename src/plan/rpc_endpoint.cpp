/*
 * Parses hand-written RPC server specs and turns one into a device for the split planner.
 * parse_rpc_endpoints splits each item on commas, trims each piece, parses it with
 * parse_rpc_endpoint and rejects repeats. parse_rpc_endpoint first cuts off an optional "=SIZE",
 * then takes the port after the last colon. Every failure is wrapped by bad_endpoint around the
 * whole text.
 */
#include "plan/rpc_endpoint.hpp"

#include <cctype>
#include <cmath>
#include <set>

#include "core/text.hpp"
#include "plan/memory_plan.hpp"

namespace bc {
namespace {

// The reason becomes the cause under "RPC endpoint 'TEXT'", where TEXT is the whole item even when
// only its size or port was wrong.
std::unexpected<Error> bad_endpoint(std::string_view text, std::string why) {
  return fail_with(Error(std::move(why)), "RPC endpoint '" + std::string(text) + "'");
}

// Letters, digits, '.', '-' and '_' (a name or an IPv4 address), or a
// bracketed IPv6 address. Nothing that a tool's list or a shell would split.
bool is_host(std::string_view host) {
  if (host.empty()) return false;
  // A bracketed host needs at least one character inside. Only hex digits, ':' and '.' are allowed
  // there, and the address's structure is not checked.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    return true;
  }
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

Expected<uint64_t> parse_size(std::string_view whole, std::string_view text) {
  struct Unit {
    std::string_view name;
    double bytes;
  };
  static constexpr Unit kUnits[] = {
      {"GIB", 1073741824.0}, {"MIB", 1048576.0}, {"GB", 1e9}, {"MB", 1e6}, {"G", 1073741824.0}};
  const std::string upper = upper_ascii(text);
  for (const Unit& unit : kUnits) {
    // A suffix with no number before it is skipped. The first suffix that matches decides: a bad
    // number there ends the loop with the error rather than trying another unit.
    if (upper.size() <= unit.name.size() || !upper.ends_with(unit.name)) continue;
    auto number = parse_f64(std::string_view(upper).substr(0, upper.size() - unit.name.size()));
    if (!number || !std::isfinite(*number) || *number <= 0 || *number * unit.bytes > 1e19) break;
    // Rounds to the nearest byte: "24GiB" gives 25769803776 and "1.5MB" gives 1500000; a bare "G"
    // counts as GiB, not GB.
    return static_cast<uint64_t>(std::llround(*number * unit.bytes));
  }
  return bad_endpoint(
      whole, "'" + std::string(text) + "' is not a memory size such as 24GiB, 16GB or 8192MiB");
}

}  // namespace

Expected<RpcEndpointArg> parse_rpc_endpoint(std::string_view text) {
  std::string_view endpoint = text;
  RpcEndpointArg arg;
  // The size is split off first, so the colon search below never sees it, and a size error still
  // quotes the full item.
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    endpoint = text.substr(0, eq);
    auto size = parse_size(text, text.substr(eq + 1));
    if (!size) return std::unexpected(size.error());
    arg.memory_bytes = *size;
  }
  // The last colon is used so "[::1]:50052" splits at the port. An unbracketed IPv6 address fails
  // is_host because its host part keeps colons.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos)
    return bad_endpoint(text, "not HOST:PORT (e.g. 192.168.1.20:50052)");
  const std::string_view host = endpoint.substr(0, colon);
  if (!is_host(host)) return bad_endpoint(text, "'" + std::string(host) + "' is not a host name");
  auto port = parse_u32(endpoint.substr(colon + 1));
  // A port written with a leading '+' is refused, as are 0 and anything above 65535.
  if (!port || *port == 0 || *port > 65535 || endpoint[colon + 1] == '+')
    return bad_endpoint(text, "the port must be a number from 1 to 65535");
  // The stored endpoint drops the size, so "a:1" and "a:1=8GiB" are the same endpoint to the
  // duplicate check.
  arg.endpoint = std::string(endpoint);
  return arg;
}

Expected<std::vector<RpcEndpointArg>> parse_rpc_endpoints(const std::vector<std::string>& items) {
  std::vector<RpcEndpointArg> out;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    for (std::string_view piece : split_char(item, ',')) {
      piece = trim(piece);
      // Catches doubled or trailing commas, e.g. "a:1,,b:2" or "a:1,".
      if (piece.empty()) return fail("an RPC endpoint in '" + item + "' is empty");
      auto arg = parse_rpc_endpoint(piece);
      if (!arg) return std::unexpected(arg.error());
      if (!seen.insert(arg->endpoint).second)
        return fail("RPC endpoint " + arg->endpoint + " is named twice");
      out.push_back(std::move(*arg));
    }
  }
  if (out.empty()) return fail("the list of RPC endpoints is empty");
  return out;
}

// Without a given size, memory and free bytes are both 0. Headroom is always llama.cpp's fit
// target of 1024 MiB (1073741824 bytes), not a caller's headroom option.
SplitDevice paper_device(const RpcEndpointArg& arg, size_t index) {
  SplitDevice d;
  d.name = "RPC" + std::to_string(index) + "[" + arg.endpoint + "]";
  d.endpoint = arg.endpoint;
  d.description = "given by hand";
  d.memory_bytes = arg.memory_bytes.value_or(0);
  d.free_bytes = d.memory_bytes;
  d.headroom_bytes = static_cast<uint64_t>(kLlamaFitTargetMb * (1 << 20));
  return d;
}

}  // namespace bc
