// Normalisation of a subscription code before it is redeemed.
#include "kivo/text/subscription_code.hpp"

#include "kivo/platform/utf8.hpp"
#include "kivo/text/unicode.hpp"

namespace kivo::client {
namespace {

// Decodes the code point at `pos` and moves past it; an ill-formed sequence is one U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const platform::Utf8Decoded d = platform::decode_utf8(text, pos);
  pos += d.length;
  return d.cp;
}

}  // namespace

std::string normalize_subscription_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  std::size_t kept = 0;  // length of `out` up to its last character that is not white space
  std::size_t pos = 0;
  while (pos < code.size()) {
    const char32_t cp = next_code_point(code, pos);
    const bool space = unicode::is_white_space(cp);
    if (space && out.empty()) continue;
    const unicode::UpperCase upper = unicode::to_upper_full(cp);
    for (char32_t c : upper.view()) platform::append_utf8(out, c);
    if (!space) kept = out.size();
  }
  out.resize(kept);
  return out;
}

}  // namespace kivo::client
