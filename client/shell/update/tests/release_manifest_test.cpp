/*
 * Checks how parsed JSON becomes a release manifest and how one platform's entry is then picked
 * from it. parse_release_manifest judges the whole document first, and select_platform looks
 * through an ordered list of keys, so a manifest can be valid and still offer nothing for this
 * platform. The date-time rule that pub_date has to meet is also tested by itself.
 */
#include "kivo/shell/update/release_manifest.hpp"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

// Calls value() without a check, so the texts given here must already be well-formed JSON; only
// the manifest rules are under test.
json::Value parse(const char* text) {
  return json::parse_value(text).value();
}

const std::vector<std::string> kKeys = platform_keys("nsis");

TEST(ReleaseManifest, PlatformKeysInOrder) {
  EXPECT_EQ(kKeys, (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST(ReleaseManifest, ReadsTheFormsItMayTake) {
  auto full = parse_release_manifest(
      parse(R"({"version":"0.2.0","notes":"n","pub_date":"2025-01-02T03:04:05Z",
      "platforms":{"windows-x86_64-nsis":{"url":"https://h/a.exe","signature":"c2ln"},
                   "linux-x86_64":{"url":"https://h/a.AppImage","signature":"eA=="}},"extra":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version.text(), "0.2.0");
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->pub_date, "2025-01-02T03:04:05Z");
  // The manifest also carries a linux-x86_64 entry, which must not be taken for the Windows keys.
  EXPECT_EQ(select_platform(*full, kKeys)->url, "https://h/a.exe");

  // `name` in place of `version`, a "v" before it, no platforms: the top-level entry.
  auto flat = parse_release_manifest(parse(
      R"({"name":"v0.1.3","url":"https://h/x.zip","signature":"c2ln","notes":null,"pub_date":null})"));
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->version.text(), "0.1.3");
  // A JSON null counts as an absent field, while a number in the same place is refused further
  // down.
  EXPECT_FALSE(flat->notes);
  EXPECT_EQ(select_platform(*flat, kKeys)->signature, "c2ln");

  // The generic key serves when the installer-specific one is missing.
  auto generic = parse_release_manifest(parse(
      R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/g.msi","signature":"s"}}})"));
  EXPECT_EQ(select_platform(*generic, kKeys)->url, "https://h/g.msi");
  // Only another platform: none.
  auto other = parse_release_manifest(parse(
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})"));
  EXPECT_FALSE(select_platform(*other, kKeys));
}

TEST(ReleaseManifest, RefusesWhatIsNoManifest) {
  // Each object here breaks a single rule, so if one is accepted, the text printed with the
  // failure names the rule that was lost.
  const char* bad[] = {
      R"([])",
      R"({"url":"https://h/a","signature":"s"})",
      R"({"version":3,"url":"https://h/a","signature":"s"})",
      R"({"version":"1.0","url":"https://h/a","signature":"s"})",
      R"({"version":"1.0.0","url":"https://h/a"})",
      R"({"version":"1.0.0","signature":"s"})",
      R"({"version":"1.0.0","url":"not a url","signature":"s"})",
      R"({"version":"1.0.0","url":"https://h/a","signature":"s","pub_date":"2025-01-02"})",
      R"({"version":"1.0.0","url":"https://h/a","signature":"s","pub_date":"2025-02-30T00:00:00Z"})",
      R"({"version":"1.0.0","url":"https://h/a","signature":"s","notes":5})",
      R"({"version":"1.0.0","platforms":[]})",
      R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/a"}}})",
      R"({"version":"1.0.0","platforms":{"windows-x86_64":"https://h/a"}})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_release_manifest(parse(text))) << text;
}

TEST(ReleaseManifest, Rfc3339DateTimes) {
  // The edges accepted are a lower-case t and z, a leap day in a leap year, a leap second (60),
  // fractions of a second and offsets with minutes.
  for (const char* good : {"2025-01-02T03:04:05Z", "2025-01-02t03:04:05z", "2024-02-29T23:59:60Z",
                           "2025-01-02T03:04:05.123456+03:00", "2025-12-31T00:00:00-11:30"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  // Days are checked against the calendar: 2023 has no 29 February. Hour 24, a dot without digits,
  // a one-digit offset hour and trailing text are refused too.
  for (const char* bad :
       {"", "2025-01-02", "2025-01-02 03:04:05Z", "2025-01-02T03:04:05", "2025-13-02T03:04:05Z",
        "2023-02-29T03:04:05Z", "2025-01-02T24:00:00Z", "2025-01-02T03:04:05.Z",
        "2025-01-02T03:04:05+3:00", "2025-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::shell
