#pragma once
// Predictable version 4 UUIDs for unit tests: 00000000-0000-4000-8000-000000000001, ...002, ...
#include <array>
#include <cstdint>

#include "kivo/platform/uuid.hpp"

namespace kivo::platform::testing {

class SequenceUuids final : public UuidSource {
 public:
  std::string new_uuid_v4() override {
    std::array<std::uint8_t, 16> bytes{};
    std::uint64_t n = ++count;
    for (int i = 15; i >= 10; --i) {
      bytes[i] = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    return uuid_v4_text(bytes);
  }
  std::uint64_t count = 0;
};

}  // namespace kivo::platform::testing
