// The loops over the system's single reads and writes, shared by both builds.
#include "kivo/platform/sockets.hpp"

namespace kivo::platform {

std::expected<void, std::string> send_all(const Socket& socket,
                                          std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = send_some(socket, bytes);
    if (!n) return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

std::expected<void, std::string> recv_exact(const Socket& socket, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = recv_some(socket, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("connection closed early"));
    buffer = buffer.subspan(*n);
  }
  return {};
}

}  // namespace kivo::platform
