/*
 * Pins down the pure text functions: UTF-8 and UTF-16 conversion, Base64, trimming, number
 * parsing, ASCII case, Windows path text and argument quoting. Most tests run a table of inputs
 * and expected outputs through one function, so a new edge case is usually one more row. Non-ASCII
 * text is written as byte escapes, which keeps the expected bytes independent of the source file's
 * encoding. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "kivo/platform/base64.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::platform {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// The start of a well-formed sequence that breaks off is replaced once as a whole, while a byte
// that cannot continue what precedes it is judged afresh. After ED only 80 to 9F may follow, so ED
// A0 80 gives three replacements. E2 82 is a valid start, so E2 82 C3 A9 gives one, and C3 A9
// survives as a character.
TEST(Utf8, ValidityAndLossyReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", false, "a" + kFffd + "z"},
      {"\xC0\xAF", false, kFffd + kFffd},                          // overlong: each byte on its own
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},              // encoded surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE2\x82", false, kFffd},                                  // truncated: one replacement
      {"\xF0\x9F\x98z", false, kFffd + "z"},
      {"\xE2\x82\xC3\xA9", false, kFffd + "\xC3\xA9"},
      {"\xFF", false, kFffd},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so a failure message stays readable for invalid input.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << ::testing::PrintToString(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << ::testing::PrintToString(c.in);
  }
}

TEST(Base64, StandardPaddedAndStrictWithACanonicalForm) {
  // The last input is given its length of 3 because it ends in a zero byte, where a plain literal
  // would be cut. Its bits fall into the groups 63, 63, 56 and 0, hence "//4A".
  const std::pair<std::string, std::string> encoded[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [bytes, text] : encoded) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
    EXPECT_EQ(base64_decode_canonical(text), bytes);
  }
  struct Case {
    std::string text;
    std::optional<std::string> strict;  // none: refused
    std::optional<std::string> canonical;
  };
  // In "Zh==" the h is 33, binary 100001. Only its top two bits belong to the byte, which is "f"
  // as with "Zg=="; the low four should be zero, and here they are 0001.
  const Case cases[] = {
      // Bits under the padding: taken by the strict form, refused by the canonical one.
      {"Zh==", "f", std::nullopt},          {"Zm9=", "fo", std::nullopt},
      {"Zg", std::nullopt, std::nullopt},   {"Zg=", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt}, {"Zg==Zg==", std::nullopt, std::nullopt},
      {"Zm=v", std::nullopt, std::nullopt}, {"Zm9v\n", std::nullopt, std::nullopt},
      {"Zm 9", std::nullopt, std::nullopt}, {"Zm-_", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.strict) << c.text;
    EXPECT_EQ(base64_decode_canonical(c.text), c.canonical) << c.text;
  }
}

// U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
// give DE00.
TEST(Utf16, RoundTripAndUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u16string wide = utf8_to_utf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(wide), text);

  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', 0xD800}), "x" + kFffd);
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xDC00, u'y'}), kFffd + "y");
  // The first D800 is not followed by a low surrogate and is replaced alone. The second must still
  // pair with DC00, giving U+10000.
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xD800, 0xD800, 0xDC00}), kFffd + "\xF0\x90\x80\x80");
  EXPECT_EQ(utf8_to_utf16("\xFFz"), (std::u16string{0xFFFD, u'z'}));
}

TEST(Paths, Utf8RoundTripKeepsNonAscii) {
  const std::string text = "C:/Users/\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/\xE6\x96\x87 x.json";
  const std::filesystem::path path = path_from_utf8(text);
  EXPECT_EQ(path_to_utf8(path), text);
  EXPECT_EQ(path_to_utf8(path.filename()), "\xE6\x96\x87 x.json");
}

// Only the ends are trimmed, and white space is recognised by character rather than by byte. An
// invalid byte is not white space and stays unchanged.
TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xE2\x80\xA8y\xC2\x85", "y"},  // line separator, next line
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // zero width space is not space
      {"\x1C"
       "q",
       "\x1C"
       "q"},  // nor are the information separators
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << ::testing::PrintToString(c.in);
}

// The largest accepted value is 2^64 - 1; one more is refused rather than wrapped round to 0.
// Signs and surrounding spaces are refused, so callers must trim first.
TEST(ParseDecimal, WholeUnsignedNumbersOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> out;
  } cases[] = {
      {"0", 0},
      {"133485760000000000", 133485760000000000u},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},  // does not fit
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.in), c.out) << c.in;
}

// C3 89 and C3 A9 are the two cases of one accented letter. Their last bytes differ by 0x20, just
// as ASCII cases do, so folding must be limited to real ASCII letters.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lower("XRAY.Exe \xC3\x89"), "xray.exe \xC3\x89");
  EXPECT_TRUE(ascii_iequals("Sc.EXE", "sc.exe"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

TEST(WindowsPathText, ComponentsFileNameAndEquality) {
  EXPECT_EQ(windows_path_components("C:\\Program Files//Kivo\\xray.exe"),
            (std::vector<std::string>{"C:", "Program Files", "Kivo", "xray.exe"}));
  // Runs of separators produce no empty components, so a path of separators alone has none.
  EXPECT_EQ(windows_path_components("\\\\"), std::vector<std::string>{});
  EXPECT_EQ(windows_file_name("C:\\A\\b.exe"), "b.exe");
  EXPECT_EQ(windows_file_name("C:/A/b.exe"), "b.exe");
  EXPECT_EQ(windows_file_name("b.exe"), "b.exe");
  // A trailing separator is ignored when taking the file name, yet it still makes two paths
  // unequal in the comparison below.
  EXPECT_EQ(windows_file_name("C:\\A\\"), "A");
  EXPECT_EQ(windows_file_name(""), "");
  // Equality ignores ASCII case and treats both kinds of slash as the same.
  EXPECT_TRUE(windows_path_equal("C:\\Kivo\\XRAY.exe", "c:/kivo/xray.EXE"));
  EXPECT_FALSE(windows_path_equal("C:\\Kivo\\x", "C:\\Kivo\\y"));
  EXPECT_FALSE(windows_path_equal("C:\\Kivo", "C:\\Kivo\\"));
  EXPECT_FALSE(windows_path_equal("C:\\\xC3\x89", "C:\\\xC3\xA9"));
}

// Quotes are added only for an empty argument or one with a space, tab or quote. Backslashes
// matter only in front of a quote: one before an embedded quote becomes three, and one before the
// closing quote becomes two, or it would escape that quote. An empty argument without quotes would
// vanish from the command line.
TEST(QuoteWindowsArgument, RulesTheRuntimeReadsBack) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\a\\b", "C:\\a\\b"},                    // backslashes alone stay as they are
      {"C:\\dir name\\", "\"C:\\dir name\\\\\""},  // doubled before the closing quote
      {"a\\\"b", "\"a\\\\\\\"b\""},                // backslash then quote: 2n+1
      {"\\\\", "\\\\"},
      {"x\\\\ y", "\"x\\\\ y\""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo::platform
