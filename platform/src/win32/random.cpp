// The system's random source: BCryptGenRandom with the system-preferred generator.
#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <cstdio>

#include "kivo/platform/files.hpp"
#include "kivo/platform/uuid.hpp"

namespace kivo::platform {

std::expected<void, std::string> system_random_bytes(std::span<std::uint8_t> out) {
  const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "BCryptGenRandom failed: NTSTATUS 0x%08lx",
                  static_cast<unsigned long>(status));
    return std::unexpected(std::string(text));
  }
  return {};
}

}  // namespace kivo::platform
