#pragma once
// The one UTF-8 decoder and encoder of both programs. Inline: the JSON reader checks every string
// with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Decoded {
  char32_t cp;         // U+FFFD when the sequence is ill-formed
  std::size_t length;  // bytes taken: the sequence, or its maximal ill-formed start (at least 1)
  bool valid;
};

// Decodes the code point at `pos` (< bytes.size()). An ill-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) is taken by its longest start that could have
// begun a well-formed one, so that each such start becomes one U+FFFD, as the Unicode standard
// recommends for replacement.
inline Utf8Decoded decode_utf8(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t got = 1; got < need; ++got) {
    if (pos + got >= bytes.size()) return {kReplacementCharacter, got, false};
    const auto b = static_cast<unsigned char>(bytes[pos + got]);
    if (b < low || b > high) return {kReplacementCharacter, got, false};
    cp = (cp << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, need, true};
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kivo::platform
