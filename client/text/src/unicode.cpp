// Look-ups in the generated Unicode tables.
#include "kivo/text/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kivo::client::unicode {
namespace {

// Both ends are inclusive. The look-up is a binary search, so the ranges must be sorted by `first`
// and must not overlap.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Covers `count` code points spaced `stride` apart, each mapped by adding `delta`. With first
// 0x101, count 3, stride 2 and delta -1, 0x103 gives 0x102, while 0x102 itself is not covered.
struct UpperRun {
  char32_t first;
  std::uint16_t count;
  std::uint16_t stride;
  std::int32_t delta;
};

struct UpperSpecial {
  char32_t cp;
  char32_t upper[3];  // unused places are 0
};

#include "unicode_tables.inc"

UpperCase single(char32_t cp) {
  UpperCase u;
  u.code_points[0] = cp;
  u.length = 1;
  return u;
}

}  // namespace

std::string_view unicode_version() {
  return kUnicodeVersion;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x85) return cp == 0x20 || (cp >= 0x9 && cp <= 0xD);
  const auto* it = std::upper_bound(std::begin(kWhiteSpace), std::end(kWhiteSpace), cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(kWhiteSpace) && cp <= std::prev(it)->last;
}

UpperCase to_upper_full(char32_t cp) {
  if (cp < 0x80) return single(cp >= U'a' && cp <= U'z' ? cp - 0x20 : cp);

  const auto* run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                     [](char32_t c, const UpperRun& r) { return c < r.first; });
  // Only the last run starting at or before `cp` is tried, so a code point lying in an earlier run
  // that reaches past this one's start would be missed.
  if (run != std::begin(kUpperRuns)) {
    const UpperRun& r = *std::prev(run);
    const char32_t offset = cp - r.first;
    if (offset % r.stride == 0 && offset / r.stride < r.count) {
      return single(static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta));
    }
  }

  const auto* special =
      std::lower_bound(std::begin(kUpperSpecial), std::end(kUpperSpecial), cp,
                       [](const UpperSpecial& s, char32_t c) { return s.cp < c; });
  // Reached only when no run matched, so a code point covered by a run never gets its entry here.
  if (special != std::end(kUpperSpecial) && special->cp == cp) {
    UpperCase u;
    for (char32_t c : special->upper) {
      if (c == 0) break;
      u.code_points[u.length++] = c;
    }
    return u;
  }
  return single(cp);
}

}  // namespace kivo::client::unicode
