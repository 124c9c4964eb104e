/*
 * Lays out IPv4 and IPv6 socket addresses byte by byte in the Windows form, so the result does not
 * depend on the building system's own headers or byte order.
 */
#include "kivo/platform/redirect_context.hpp"

namespace kivo::platform {

std::vector<std::uint8_t> windows_sockaddr_v4(const std::array<std::uint8_t, 4>& address,
                                              std::uint16_t port) {
  std::vector<std::uint8_t> out(16, 0);
  out[0] = 2;  // AF_INET, little-endian
  // The port goes high byte first: 8080 is 0x1F90, stored as 0x1F, 0x90.
  out[2] = static_cast<std::uint8_t>(port >> 8);
  out[3] = static_cast<std::uint8_t>(port & 0xff);
  for (int i = 0; i < 4; ++i) out[4 + i] = address[i];
  return out;
}

std::vector<std::uint8_t> windows_sockaddr_v6(const std::array<std::uint8_t, 16>& address,
                                              std::uint16_t port) {
  // Bytes 4 to 7 (flow information) and 24 to 27 (scope id) stay zero.
  std::vector<std::uint8_t> out(28, 0);
  out[0] = 23;  // AF_INET6 on Windows, little-endian
  out[2] = static_cast<std::uint8_t>(port >> 8);
  out[3] = static_cast<std::uint8_t>(port & 0xff);
  for (int i = 0; i < 16; ++i) out[8 + i] = address[i];
  return out;
}

}  // namespace kivo::platform
