#pragma once
// The redirect context of a connection that was redirected to our loopback listener: the
// destination the application asked for, laid out as a Windows socket address (family
// little-endian, 2 or 23; port and address in network order). Windows: the WFP redirect context of
// the accepted socket. POSIX: the original destination of an iptables REDIRECT (SO_ORIGINAL_DST),
// re-encoded in that layout.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kivo/platform/sockets.hpp"

namespace kivo::platform {

class RedirectContextSource {
 public:
  virtual ~RedirectContextSource() = default;
  // The context bytes; more than `capacity` bytes is the caller's to refuse.
  virtual std::expected<std::vector<std::uint8_t>, std::string> query(const Socket& accepted,
                                                                      std::size_t capacity) = 0;
};

RedirectContextSource& system_redirect_context_source();

// The Windows socket address layout (16 bytes for IPv4, 28 for IPv6); `port` in host order.
std::vector<std::uint8_t> windows_sockaddr_v4(const std::array<std::uint8_t, 4>& address,
                                              std::uint16_t port);
std::vector<std::uint8_t> windows_sockaddr_v6(const std::array<std::uint8_t, 16>& address,
                                              std::uint16_t port);

}  // namespace kivo::platform
