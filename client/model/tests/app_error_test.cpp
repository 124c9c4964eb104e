/*
 * Checks the two text forms of an AppError, compact JSON and a debug string, by building errors
 * with app_error_new and comparing whole output strings. The forms share their input but escape
 * differently, so the debug form gets a table of characters of its own.
 */
#include "kivo/model/app_error.hpp"

#include <gtest/gtest.h>

#include "kivo/json/json.hpp"

namespace kivo::client {
namespace {

TEST(AppError, JsonFormHasCodeThenMessage) {
  const AppError e = app_error_new("MISSING_CONFIG", "No VPN config is cached");
  EXPECT_EQ(e.code, "MISSING_CONFIG");
  EXPECT_EQ(json::dump_compact(app_error_to_json(e)),
            R"({"code":"MISSING_CONFIG","message":"No VPN config is cached"})");
  // An empty message is still written as a member, not left out.
  EXPECT_EQ(json::dump_compact(app_error_to_json(app_error_new("X", ""))),
            R"({"code":"X","message":""})");
}

TEST(AppError, QuotesAndLineFeedsAreEscapedInBothForms) {
  const AppError e = app_error_new("STATE_PARSE_FAILED", "bad \"x\"\nnext");
  EXPECT_EQ(json::dump_compact(app_error_to_json(e)),
            R"({"code":"STATE_PARSE_FAILED","message":"bad \"x\"\nnext"})");
  EXPECT_EQ(app_error_debug(e),
            R"(AppError { code: "STATE_PARSE_FAILED", message: "bad \"x\"\nnext" })");
}

TEST(AppError, DebugFormEscapesNonPrintableCharacters) {
  struct Case {
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {std::string("a\\b\r\t\0", 6), R"("a\\b\r\t\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xC2\x85\xE2\x80\x8B", R"("\u{85}\u{200b}")"},  // NEL, zero-width space
      {"e\xCC\x81", R"("e\u{301}")"},                   // combining acute accent
      {"\xD0\x96 \xE2\x82\xAC \xF0\x9F\x98\x80 '", "\"\xD0\x96 \xE2\x82\xAC \xF0\x9F\x98\x80 '\""},
      {"\xE2\x80\xA8\xC2\xA0", R"("\u{2028}\u{a0}")"},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_error_debug(app_error_new("C", c.message)),
              "AppError { code: \"C\", message: " + c.debug + " }")
        << c.debug;
  }
}

}  // namespace
}  // namespace kivo::client
