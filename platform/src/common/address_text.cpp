// Parsing of "host:port" texts; the look-up itself is the build's own.
#include "kivo/platform/net.hpp"

namespace kivo::platform {

// An IPv6 address is put in brackets so that the port's colon stays distinct: "::1" with port 80
// gives "[::1]:80", a form that resolve_address_text can split again.
std::string socket_address_text(const SocketAddress& address) {
  std::string out = address.v6 ? "[" + address.ip + "]" : address.ip;
  return out + ":" + std::to_string(address.port);
}

std::expected<std::vector<SocketAddress>, std::string> resolve_address_text(
    std::string_view host_and_port) {
  std::string_view host;
  std::string_view port;
  if (!host_and_port.empty() && host_and_port.front() == '[') {
    const std::size_t close = host_and_port.find(']');
    // The npos test must come first, since npos + 1 wraps to 0. The size test refuses "[::1]",
    // which has no port, before the index after the bracket is read.
    if (close == std::string_view::npos || close + 1 >= host_and_port.size() ||
        host_and_port[close + 1] != ':') {
      return std::unexpected("invalid socket address");
    }
    host = host_and_port.substr(1, close - 1);
    port = host_and_port.substr(close + 2);
  } else {
    const std::size_t colon = host_and_port.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
    host = host_and_port.substr(0, colon);
    port = host_and_port.substr(colon + 1);
    // An IPv6 address needs its brackets, or the port could not be told apart.
    if (host.find(':') != std::string_view::npos) return std::unexpected("invalid socket address");
  }
  if (host.empty()) return std::unexpected("invalid socket address");
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::unexpected("invalid port value");
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected("invalid port value");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::unexpected("invalid port value");
  return resolve_host(host, static_cast<std::uint16_t>(value));
}

}  // namespace kivo::platform
