/*
 * Checks that redaction replaces the whole value under a sensitive key with the string
 * "[redacted]", walks objects and arrays under other keys, and leaves texts alone. Input and
 * expected output are JSON text: parse() makes the value, the function under test rewrites it, and
 * dump_compact() gives the bytes to compare. The key rule, the single entry and the complete
 * problem report have tests of their own, so a failing table row can be narrowed down to one of
 * these steps.
 */
#include "redaction.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace kivo::client {
namespace {

// Text that does not parse fails the test with that text in the message, and the caller goes on
// with a default value, which is JSON null, instead of reading a missing one.
json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// The views point at string literals, which live as long as the program, so copies of a row stay
// valid.
struct RedactionCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only ASCII letters,
  // digits and underscores.
  std::string_view name;
  std::string_view diagnostics;
  std::string_view expected;  // compact
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RedactionCase& c, std::ostream* os) {
  *os << c.name;
}

class RedactJsonValue : public testing::TestWithParam<RedactionCase> {};

// Comparing text and not values also pins down the key order and the spacing of the output.
TEST_P(RedactJsonValue, GivesTheExactCompactOutput) {
  const auto& c = GetParam();
  EXPECT_EQ(json::dump_compact(redact_json_value(parse(c.diagnostics))), c.expected);
}

// Output keys come in byte order, whatever the input order: "PrivateKey" stands before
// "clientSecretHash" because ASCII capitals sort before small letters. A key matches if a fragment
// occurs anywhere in it: "linkedDevices" holds "link", and "İtoken" still holds plain "token"
// after its non-ASCII letter. "private_key" stays because the underscore splits the fragment, and
// "auth" stays but is walked, so the "token" inside it is replaced. The closing lambda names each
// test after its row.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, RedactJsonValue,
    testing::Values(
        RedactionCase{"PageDiagnosticsUnchanged", R"({"source":"manual-report","os":"windows"})",
                      R"({"os":"windows","source":"manual-report"})"},
        RedactionCase{"WholeObjectUnderSensitiveKey",
                      R"({"vpnConfig":{"server":{"host":"h","port":443}},"os":"windows"})",
                      R"({"os":"windows","vpnConfig":"[redacted]"})"},
        RedactionCase{"FragmentsAnywhereInAnyAsciiCase",
                      R"({"Authorization":"Bearer a","refreshToken":"b","PrivateKey":"c",)"
                      R"("linkedDevices":["d"],"clientSecretHash":"e","PASSWORD":"f",)"
                      R"("CONFIGURATION":{"x":1},"token":"g","plain":"h"})",
                      R"({"Authorization":"[redacted]","CONFIGURATION":"[redacted]",)"
                      R"("PASSWORD":"[redacted]","PrivateKey":"[redacted]",)"
                      R"("clientSecretHash":"[redacted]","linkedDevices":"[redacted]",)"
                      R"("plain":"h","refreshToken":"[redacted]","token":"[redacted]"})"},
        RedactionCase{"NearMissesStayAndAreWalked",
                      R"({"auth":{"token":"t","user":"u"},"private_key":"k","pass":"p",)"
                      R"("pwd":[{"secret":1,"id":2}],"tok":"n"})",
                      R"({"auth":{"token":"[redacted]","user":"u"},"pass":"p",)"
                      R"("private_key":"k","pwd":[{"id":2,"secret":"[redacted]"}],)"
                      R"("tok":"n"})"},
        RedactionCase{"AnyValueUnderSensitiveKey",
                      R"({"token":null,"secret":0,"password":[],"link":false,"config":{},)"
                      R"("authorization":-1.5})",
                      R"({"authorization":"[redacted]","config":"[redacted]","link":"[redacted]",)"
                      R"("password":"[redacted]","secret":"[redacted]","token":"[redacted]"})"},
        RedactionCase{"ArrayOfObjectsKeepsLengthAndOrder",
                      R"([{"token":"a","id":1},{"id":2},[{"nested":[{"password":"p","n":3}]}],7])",
                      R"([{"id":1,"token":"[redacted]"},{"id":2},)"
                      R"([{"nested":[{"n":3,"password":"[redacted]"}]}],7])"},
        RedactionCase{
            "TextsAreNeverSearched",
            R"({"log":["token=abc","Authorization: Bearer xyz"],"note":"password: hunter2"})",
            R"({"log":["token=abc","Authorization: Bearer xyz"],"note":"password: hunter2"})"},
        RedactionCase{"ScalarDiagnosticsUnchanged", R"("token abc")", R"("token abc")"},
        RedactionCase{"NumberUnchanged", "42", "42"},
        RedactionCase{"BooleanUnchanged", "true", "true"},
        RedactionCase{"NullUnchanged", "null", "null"},
        RedactionCase{"EmptyContainersUnchanged", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
        // Only ASCII capitals are folded: Cyrillic and full-width look-alikes are not the fragment.
        RedactionCase{"NonAsciiLettersNotFolded", R"({"ТОКЕН":"a","ＴＯＫＥＮ":"b","İtoken":"c"})",
                      R"({"İtoken":"[redacted]","ТОКЕН":"a","ＴＯＫＥＮ":"b"})"},
        RedactionCase{"KeysInByteOrderAtEveryDepth",
                      R"({"b":{"z":1,"Z":2},"a":0,"B":[{"y":1,"x":2}]})",
                      R"({"B":[{"x":2,"y":1}],"a":0,"b":{"Z":2,"z":1}})"}),
    [](const testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// The match is on substrings, so "unlinked" counts through "link" and "reconfigured" through
// "config". A shortened or split fragment does not count: "pass", "conf" and "tok en" are kept,
// and so is the empty key.
TEST(IsSensitiveKey, MatchesTheSevenFragmentsAfterAsciiFolding) {
  const struct {
    std::string_view key;
    bool sensitive;
  } cases[] = {
      {"token", true},
      {"sessionToken", true},
      {"XTOKENX", true},
      {"privatekey", true},
      {"wgPrivateKey", true},
      {"password", true},
      {"secret", true},
      {"link", true},
      {"unlinked", true},
      {"authorization", true},
      {"config", true},
      {"reconfigured", true},
      {"", false},
      {"tok en", false},
      {"private_key", false},
      {"pass", false},
      {"pwd", false},
      {"auth", false},
      {"authorisation", false},
      {"conf", false},
      {"lnk", false},
  };
  // The loop runs on after a mismatch, so one run reports each wrong key by name.
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << c.key;
}

TEST(RedactJsonEntry, KeepsTheKeyAndReplacesOrWalksTheValue) {
  // "VpnConfig" folds to "vpnconfig", which holds "config", so the object goes as a whole. The
  // folding serves the comparison only: the key comes back with its capitals.
  const auto [key, value] = redact_json_entry("VpnConfig", parse(R"({"token":"t"})"));
  EXPECT_EQ(key, "VpnConfig");
  EXPECT_EQ(json::dump_compact(value), R"("[redacted]")");

  // "state" holds no fragment, so the array is walked: the entry's token is replaced while "n" and
  // the array itself stay.
  const auto [plain_key, plain] = redact_json_entry("state", parse(R"([{"token":"t","n":1}])"));
  EXPECT_EQ(plain_key, "state");
  EXPECT_EQ(json::dump_compact(plain), R"([{"n":1,"token":"[redacted]"}])");
}

TEST(BuildProblemReport, AllSevenKeysInOrderAndOnlyDiagnosticsRedacted) {
  ProblemReportInput input;
  input.platform = "windows";
  input.appVersion = "1.4.0";
  input.transport = Transport::Hysteria2;
  // The node and the message hold fragments such as "token" and "secret" on purpose: both must
  // come out unchanged, as only the diagnostics are redacted.
  input.node = "token-node";
  input.stage = "connect";
  input.message = "PRODUCT_TUNNEL_SERVICE_ERROR: secret config link";
  input.diagnostics = parse(R"({"os":"windows","config":{"user":{"uuid":"u"}}})");
  EXPECT_EQ(json::dump_compact(build_problem_report(input)),
            R"({"appVersion":"1.4.0","diagnostics":{"config":"[redacted]","os":"windows"},)"
            R"("message":"PRODUCT_TUNNEL_SERVICE_ERROR: secret config link","node":"token-node",)"
            R"("platform":"windows","stage":"connect","transport":"HYSTERIA2"})");

  // Empty optionals are written as null and not left out, so the report keeps the same seven keys.
  // Null diagnostics likewise pass through as null.
  input.transport.reset();
  input.node.reset();
  input.diagnostics = json::Value();
  EXPECT_EQ(json::dump_compact(build_problem_report(input)),
            R"({"appVersion":"1.4.0","diagnostics":null,)"
            R"("message":"PRODUCT_TUNNEL_SERVICE_ERROR: secret config link","node":null,)"
            R"("platform":"windows","stage":"connect","transport":null})");
}

}  // namespace
}  // namespace kivo::client
