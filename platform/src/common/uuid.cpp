// Version 4 UUIDs: random bytes with the version and variant bits set, in the usual text form.
#include "kivo/platform/uuid.hpp"

#include <cstdio>
#include <cstdlib>

#include "kivo/platform/console.hpp"

namespace kivo::platform {
namespace {

class SystemUuids final : public UuidSource {
 public:
  std::string new_uuid_v4() override {
    std::array<std::uint8_t, 16> bytes{};
    std::string error;
    // The return type has no room for an error, so after three failed attempts the process reports
    // the last one and aborts instead of returning an id that is not random.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto filled = system_random_bytes(bytes);
      if (filled) return uuid_v4_text(bytes);
      error = filled.error();
    }
    write_standard_error("the system's random source failed: " + error + "\n");
    std::abort();
  }
};

}  // namespace

std::string uuid_v4_text(std::array<std::uint8_t, 16> random) {
  // Keeps the low four bits and sets the version digit: 0xAB becomes 0x4B.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10, so this byte's first digit is 8, 9, a or b.
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < random.size(); ++i) {
    // Hyphens before these bytes give 8-4-4-4-12: 32 digits and 4 hyphens make the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[random[i] >> 4];
    text += kHex[random[i] & 0x0F];
  }
  return text;
}

UuidSource& system_uuids() {
  static SystemUuids uuids;
  return uuids;
}

}  // namespace kivo::platform
