#pragma once
// Random (version 4) UUIDs from the system's random source (BCryptGenRandom; getrandom).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kivo::platform {

// Fills `out` from the system's random source. Error: the system's text.
std::expected<void, std::string> system_random_bytes(std::span<std::uint8_t> out);

// The usual lower-case text (8-4-4-4-12 hexadecimal digits) of 16 random bytes, with the version
// (4) and variant (RFC 4122) bits set.
std::string uuid_v4_text(std::array<std::uint8_t, 16> random);

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  virtual std::string new_uuid_v4() = 0;
};

// Draws from system_random_bytes. The system's source does not fail once the system runs; should
// it fail anyway, the program ends rather than hand out an id that is not random.
UuidSource& system_uuids();

}  // namespace kivo::platform
