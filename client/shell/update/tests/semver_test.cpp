/*
 * Checks that version text is parsed strictly, written back unchanged and ordered by precedence.
 * The tests build their values through one helper that reports text it cannot parse.
 */
#include "kivo/shell/update/semver.hpp"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

// On a parse error this records a failure and returns a default SemVer, so the test goes on
// without reading an empty result.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesAndWritesBack) {
  for (const char* text :
       {"0.1.2", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--"}) {
    EXPECT_EQ(v(text).text(), text);
  }
  const SemVer own = v("0.1.2");
  EXPECT_EQ(own.major, 0u);
  EXPECT_EQ(own.minor, 1u);
  EXPECT_EQ(own.patch, 2u);
}

TEST(SemVer, RefusesWhatIsNoVersion) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                           "v1.2.3", "a.b.c", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(SemVer, OrderOfPrecedence) {
  // Each is smaller than the next.
  const char* ordered[] = {"0.1.1",      "0.1.2-alpha",   "0.1.2-alpha.1", "0.1.2-alpha.beta",
                           "0.1.2-beta", "0.1.2-beta.2",  "0.1.2-beta.11", "0.1.2-rc.1",
                           "0.1.2",      "0.1.2+build.1", "0.1.2+build.2", "0.1.3",
                           "0.2.0",      "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(v("1.2.3-a.1+b"), v("1.2.3-a.1+b"));
}

}  // namespace
}  // namespace kivo::shell
