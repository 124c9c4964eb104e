/*
 * Checks that echoed texts are limited by characters and not by bytes, and that the ellipsis
 * appears just when something was cut off.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/common.hpp"

namespace kivo::service {
namespace {

// Cuts fall where a character begins, so what is kept is still the UTF-8 it was.
TEST(EchoedText, LongTextsAreCutOnACharacterBoundaryAndMarked) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  auto times = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string echo;
  };
  // In the mixed case the leading "a" uses one of the 256 characters, so 255 emoji remain: 1 + 255
  // * 4 = 1021 bytes before the mark.
  const std::vector<Case> cases = {
      {"short", "TUIC", "TUIC"},
      {"exactly the limit", std::string(256, 'x'), std::string(256, 'x')},
      {"one more", std::string(257, 'x'), std::string(256, 'x') + "…"},
      {"two-byte characters", times(e_acute, 300), times(e_acute, 256) + "…"},
      {"four-byte characters after one ASCII", "a" + times(emoji, 300),
       "a" + times(emoji, 255) + "…"},
      {"20,000 characters", std::string(20000, 'T'), std::string(256, 'T') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echoed(c.text), c.echo);
  }
  // With a limit of 0 the first character already triggers the cut at byte 0, leaving the mark
  // alone.
  EXPECT_EQ(cut_text("abc", 0), "…");
}

}  // namespace
}  // namespace kivo::service
