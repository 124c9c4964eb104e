#pragma once
// Unicode character properties that do not depend on any locale: the White_Space set and the full
// upper-case mapping (unconditional special casings included), generated from the Unicode
// Character Database.
#include <array>
#include <cstddef>
#include <string_view>

namespace kivo::client::unicode {

// The version of the Unicode Character Database the tables were made from, e.g. "15.0.0".
std::string_view unicode_version();

// True for the code points of the White_Space property.
bool is_white_space(char32_t cp);

// The full upper-case form of one code point: one to three code points ("ß" gives "SS"). A code
// point without an upper-case form, a surrogate or a value past U+10FFFF gives itself.
struct UpperCase {
  std::array<char32_t, 3> code_points{};
  std::size_t length = 0;

  std::u32string_view view() const& { return {code_points.data(), length}; }
  std::u32string_view view() const&& = delete;  // would outlive the code points
};
UpperCase to_upper_full(char32_t cp);

}  // namespace kivo::client::unicode
