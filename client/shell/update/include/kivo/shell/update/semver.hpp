#pragma once
// Semantic versions: "MAJOR.MINOR.PATCH[-PRE][+BUILD]", ordered by major, minor, patch, then
// pre-release (a version without one is greater), then build metadata.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // dot-separated identifiers

  std::string text() const;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Strict: no leading zeros in numbers or numeric pre-release identifiers, no empty identifiers,
// identifiers of [0-9A-Za-z-] only.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace kivo::shell
