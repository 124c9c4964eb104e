#include "kivo/text/subscription_code.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>
#include <string_view>

namespace kivo::client {
namespace {

struct CodeCase {
  std::string_view name;
  std::string_view typed;
  std::string_view sent;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name;
}

class NormalizeSubscriptionCode : public testing::TestWithParam<CodeCase> {};

TEST_P(NormalizeSubscriptionCode, GivesTheCodeAsSent) {
  EXPECT_EQ(normalize_subscription_code(GetParam().typed), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeSubscriptionCode,
    testing::Values(
        CodeCase{"BlanksAround", "  kivo-2024  ", "KIVO-2024"},
        // Every White_Space character around the code, some inside it.
        CodeCase{"EveryWhiteSpaceAround",
                 "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
                 "\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000ab\u00A0c\t d\u3000e\u2028f"
                 "\u3000\u205F\u202F\u2029\u2028\u200A\u1680\u00A0\u0085 \r\f\v\n\t",
                 "AB\u00A0C\t D\u3000E\u2028F"},
        // Format characters that are not White_Space stay where they are.
        CodeCase{"ZeroWidthAndByteOrderMarkAreNotWhiteSpace", "\u200Bab\uFEFF\u180E",
                 "\u200BAB\uFEFF\u180E"},
        CodeCase{"OnlyWhiteSpace", " \t\u3000\n", ""}, CodeCase{"Empty", "", ""},
        CodeCase{"DigitsAndPunctuationUnchanged", "0123-_/.:!?#", "0123-_/.:!?#"},
        CodeCase{"SharpSGrows", "straße", "STRASSE"},
        CodeCase{"CapitalSharpSStays", "\u1E9E", "\u1E9E"},
        CodeCase{"ApostropheN", "\u0149", "\u02BCN"},
        CodeCase{"Ligatures", "\uFB00\uFB01\uFB02\uFB03\uFB04\uFB05\uFB06", "FFFIFLFFIFFLSTST"},
        CodeCase{"ArmenianLigature", "\u0587", "\u0535\u0552"},
        // Greek with iota subscript (ypogegrammeni) and with dialytika and tonos.
        CodeCase{"GreekIotaSubscript", "\u1FB3\u1F80\u1FF7\u1FBC",
                 "\u0391\u0399\u1F08\u0399\u03A9\u0342\u0399\u0391\u0399"},
        CodeCase{"GreekThreeCodePoints", "\u0390\u03B0", "\u0399\u0308\u0301\u03A5\u0308\u0301"},
        CodeCase{"GreekFinalSigma", "\u03BB\u03CC\u03B3\u03BF\u03C2",
                 "\u039B\u038C\u0393\u039F\u03A3"},
        // No Turkish or Azeri rule: dotless i gains no dot, dotted capital I keeps its dot.
        CodeCase{"TurkishI", "i\u0131\u0130I", "II\u0130I"},
        CodeCase{"TitleCaseDigraph", "\u01C5\u01C6\u01C4", "\u01C4\u01C4\u01C4"},
        CodeCase{"Cyrillic", "\u043A\u043E\u0434\u0451", "\u041A\u041E\u0414\u0401"},
        CodeCase{"GeorgianMkhedruli", "\u10D0\u10D1", "\u1C90\u1C91"},
        CodeCase{"DeseretOutsideTheBasicPlane", "\U00010428\U0001E922", "\U00010400\U0001E900"},
        CodeCase{"NoCaseScriptsUnchanged", "\u4F60\u597D\u0627\u05D0", "\u4F60\u597D\u0627\u05D0"},
        CodeCase{"CombiningMarkStays", "e\u0301", "E\u0301"},
        // Bytes that are not UTF-8 (no JSON text holds them): each bad sequence becomes U+FFFD.
        CodeCase{"InvalidUtf8Replaced",
                 " \xFF"
                 "ab\xC0\xAF"
                 "c\xED\xA0\x80"
                 "d\xF0\x9F\x98"
                 "e\xE2\x82 ",
                 "\uFFFDAB\uFFFD\uFFFDC\uFFFD\uFFFD\uFFFDD\uFFFDE\uFFFD"}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

TEST(NormalizeSubscriptionCodeLength, TenThousandCharactersAreNotCut) {
  std::string typed = "\u3000 ";
  std::string sent;
  for (int i = 0; i < 5000; ++i) {
    typed += "aß";
    sent += "ASS";
  }
  typed += " \n";
  EXPECT_EQ(normalize_subscription_code(typed), sent);
}

// The mapping is the same whatever the process locale says. Windows always has a Turkish locale;
// a Linux machine only when it was generated.
TEST(NormalizeSubscriptionCodeLocale, TurkishLocaleChangesNothing) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  [[maybe_unused]] int applied = 0;
  for (const char* name : {"Turkish_Turkey.1254", "tr-TR", "tr_TR.UTF-8", "az_AZ.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    ++applied;
    EXPECT_EQ(normalize_subscription_code(" i\u0131\u0130 "), "II\u0130") << name;
  }
  std::setlocale(LC_ALL, previous.c_str());
#ifdef _WIN32
  EXPECT_GT(applied, 0);
#endif
}

}  // namespace
}  // namespace kivo::client
