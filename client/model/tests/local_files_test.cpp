/*
 * Checks the readers for two small local files, the install manifest and the saved Windows proxy
 * settings. The manifest is only read, and its token must come through untouched; the proxy
 * snapshot is written and read back. Both accept an object or an array and refuse anything that
 * follows the value.
 */
#include "kivo/model/local_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

TEST(InstallManifest, ReadsTheTokenUnchanged) {
  struct Case {
    std::string text;
    std::string token;
  };
  // The spaces around abc must survive, since the reader does not trim. Unknown members are
  // skipped whatever their shape, and a line end after the object is allowed.
  const std::vector<Case> cases = {
      {R"({"partner":"p","token":" abc ","issued":{"at":[1]}})", " abc "},
      {"{\"token\":\"\"}\r\n", ""},  // an empty token is the attribution step's to reject
      {R"(["t-1"])", "t-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto manifest = parse_install_manifest(c.text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->token, c.token);
  }
}

TEST(InstallManifest, RefusesWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A second array element is refused at its own first character: in ["a","b"] that is the quote
  // at column 6. A second object after the first is refused in the same way, so two joined
  // manifests do not yield either token.
  const std::vector<Case> cases = {
      {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":42})", "invalid type: integer `42`, expected a string at line 1 column 11"},
      {R"({"partner":"p"})", "missing field `token` at line 1 column 15"},
      {R"([])",
       "invalid length 0, expected struct InstallManifest with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"({"token":"a"} {"token":"b"})", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto manifest = parse_install_manifest(c.text);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), c.error);
  }
}

TEST(WindowsProxySnapshot, RoundTripsAbsentValuesAsNull) {
  // The middle value is left empty to show that it is written as null and comes back as absent,
  // distinct from an empty string.
  const WindowsProxySnapshot snapshot{"1", std::nullopt, "<local>;*.corp"};
  const std::string text = windows_proxy_snapshot_to_json(snapshot);
  EXPECT_EQ(text, R"({
  "proxyEnable": "1",
  "proxyServer": null,
  "proxyOverride": "<local>;*.corp"
})");
  auto back = parse_windows_proxy_snapshot(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snapshot);

  // Every member may be missing from the object form, which then equals a fresh snapshot.
  auto empty = parse_windows_proxy_snapshot(" {} ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, WindowsProxySnapshot{});

  EXPECT_EQ(parse_windows_proxy_snapshot("{}{}").error(), "trailing characters at line 1 column 3");
  // The value must be the string "1"; the number 1 is not converted.
  EXPECT_EQ(parse_windows_proxy_snapshot(R"({"proxyEnable":1})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 16");
  // The array form is stricter than the object form. All three positions must be there, with null
  // for an absent value, so two elements are refused at the closing bracket, column 10.
  EXPECT_EQ(
      parse_windows_proxy_snapshot(R"(["1",null])").error(),
      "invalid length 2, expected struct WindowsProxySnapshot with 3 elements at line 1 column 10");
}

}  // namespace
}  // namespace kivo::client
