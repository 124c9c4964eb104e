#pragma once
// Name resolution and plain TCP reachability checks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

struct SocketAddress {
  std::string ip;  // numeric text: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool v6 = false;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "ip:port", with the IPv6 form in brackets ("[::1]:80").
std::string socket_address_text(const SocketAddress& address);

// The system resolver's answer, in its order; numeric addresses resolve without a look-up.
// Error: the resolver's text.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host,
                                                                    std::uint16_t port);
// "127.0.0.1:18108", "[::1]:80", "example.test:443". Error: "invalid socket address",
// "invalid port value" or the resolver's text.
std::expected<std::vector<SocketAddress>, std::string> resolve_address_text(
    std::string_view host_and_port);

// Opens a TCP connection with the system's default time-out and closes it at once; true when it
// opened.
bool tcp_connect_once(const SocketAddress& address);
// The same with a time-out of our own.
bool tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds timeout);

// Starts the system's socket library once for the process (Winsock); true when it is usable.
// Every function here calls it; other socket code of the platform layer calls it too.
bool ensure_sockets();

}  // namespace kivo::platform
