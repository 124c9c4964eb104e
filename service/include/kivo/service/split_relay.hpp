#pragma once
// One redirected connection: its requested destination from the redirect context, a SOCKS5
// CONNECT through the local engine, and the byte relay both ways.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo/platform/net.hpp"
#include "kivo/platform/redirect_context.hpp"
#include "kivo/platform/sockets.hpp"

namespace kivo::service {

inline constexpr std::size_t kRedirectContextCapacity = 4096;

struct RedirectDestination {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes; network order
  std::array<std::uint8_t, 2> port{};      // network order, as the context holds it
};

// The destination at the start of a redirect context (Windows socket address layout); none when
// the context is too short or of another family.
std::optional<RedirectDestination> read_redirect_destination(std::span<const std::uint8_t> context);

// The SOCKS5 CONNECT request: 10 bytes for IPv4, 22 for IPv6.
std::vector<std::uint8_t> socks5_connect_request(const RedirectDestination& destination);

// Serves one accepted connection to its end; every failure just closes it.
void handle_redirected_connection(platform::Socket accepted,
                                  const platform::SocketAddress& upstream,
                                  platform::RedirectContextSource& redirects);

// Copies `from` to `to` until the end of the stream or an error. The end of the stream is passed
// on as a half-close of `to`; an error shuts both sockets down so the other direction ends too.
void relay_stream(const platform::Socket& from, const platform::Socket& to);

}  // namespace kivo::service
