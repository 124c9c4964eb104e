/*
 * Turns bytes into padded Base64 text and back, working through 24-bit groups of three bytes or
 * four characters. Both public decoders share one strict routine, which refuses white space,
 * missing padding and characters outside the alphabet; they differ only in whether leftover bits
 * under the padding must be zero.
 */
#include "kivo/platform/base64.hpp"

#include <array>
#include <cstdint>

namespace kivo::platform {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unlisted characters must hold -1, because 0 is already the value of 'A'.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return r;
}
constexpr auto kReverse = make_reverse();

std::optional<std::string> decode(std::string_view text, bool canonical) {
  // Empty text passes this test and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end, in the last one or two places.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        // Padding still shifts, so the real characters end up in the same bits as in a full group.
        v <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      // The cast keeps bytes above 127 from becoming a negative index where char is signed.
      const std::int8_t d = kReverse[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // The bits under the padding: 2 of the third character, or 4 of the second.
    if (canonical && ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))) {
      return std::nullopt;
    }
    out += static_cast<char>(v >> 16);
    // Each '=' drops one byte: "QQ==" makes v 0x410000 and yields just "A".
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters and "==", two give three characters and "=".
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  return decode(text, false);
}

// Accepts one spelling per byte string: "QR==" leaves 0x1000 under the padding and is refused
// here, while base64_decode reads it as "A".
std::optional<std::string> base64_decode_canonical(std::string_view text) {
  return decode(text, true);
}

}  // namespace kivo::platform
