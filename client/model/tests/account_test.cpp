/*
 * Checks the auth, config and redeem answers by comparing complete texts. Accepted bodies are
 * parsed, written back and compared with the exact JSON, which pins the key order, the nulls for
 * absent optional keys and the loss of unknown keys. Refused bodies must give the exact error text
 * with its line and column, so a change of wording in the JSON reader also fails here.
 */
#include "kivo/model/account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

// What an empty user object is written as: seven nulls. The enclosing answer is left open, since
// the case that uses this text appends `meta` and the last brace.
constexpr const char* kNoUser =
    R"("user":{"id":null,"telegramId":null,"username":null,"languageCode":null,)"
    R"("subscription":null,"subscriptionEndsAt":null,"transport":null})";

// Each answer is read and written back: the page sees exactly these keys.
TEST(AuthResponse, IsPassedOnWithEveryKey) {
  struct Case {
    std::string body;
    std::string written;
  };
  // A missing or null `user` is written as null, while `{}` gives a user whose keys are all null.
  // `requestId` and `photo` have no field and disappear. `meta` is free-form, so it is kept with
  // its keys sorted at both levels: a before z, and b before y inside a. The last case gives the
  // six fields by position.
  const std::vector<Case> cases = {
      {R"({"ok":true})",
       R"({"ok":true,"reason":null,"error":null,"token":null,"user":null,"meta":null})"},
      {R"({"reason":"NO_ACTIVE_SUBSCRIPTION","ok":false,"requestId":"r-9"})",
       R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","error":null,"token":null,"user":null,"meta":null})"},
      {R"({"ok":true,"user":{}})",
       std::string(R"({"ok":true,"reason":null,"error":null,"token":null,)") + kNoUser +
           R"(,"meta":null})"},
      {R"({"ok":true,"user":null,"meta":null,"token":null})",
       R"({"ok":true,"reason":null,"error":null,"token":null,"user":null,"meta":null})"},
      {"\n{\"ok\":true,\"token\":\"t\",\"meta\":{\"z\":1,\"a\":{\"y\":2.5,\"b\":[]}},"
       "\"user\":{\"transport\":\"TUIC\",\"id\":-5,\"telegramId\":\"777\",\"username\":\"u\","
       "\"languageCode\":\"ru\",\"subscription\":\"vip\",\"subscriptionEndsAt\":\"2030-01-01\","
       "\"photo\":{\"big\":true}}}\n",
       R"({"ok":true,"reason":null,"error":null,"token":"t","user":{"id":-5,"telegramId":"777",)"
       R"("username":"u","languageCode":"ru","subscription":"vip","subscriptionEndsAt":"2030-01-01",)"
       R"("transport":"TUIC"},"meta":{"a":{"b":[],"y":2.5},"z":1}})"},
      {R"([true,null,null,null,null,null])",
       R"({"ok":true,"reason":null,"error":null,"token":null,"user":null,"meta":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = parse_auth_response(c.body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(auth_response_to_json(*response), c.written);
  }
}

TEST(AuthResponse, RefusesTheWholeAnswer) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count from 1, and a wrong value is reported at its last character: in {"ok":1} the 1
  // is the seventh. A missing key is reported at the closing brace, column 14 in the first case,
  // and a repeated key at the end of its second name, column 31. 9223372036854775808 is 2^63, one
  // more than an i64 can hold.
  const std::vector<Case> cases = {
      {R"({"reason":"X"})", "missing field `ok` at line 1 column 14"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {"<html><body>502</body></html>", "expected value at line 1 column 1"},
      {R"({"ok":true,"user":{"id":12.0}})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 28"},
      {R"({"ok":true,"user":{"id":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43"},
      {R"({"ok":true,"user":{"telegramId":777}})",
       "invalid type: integer `777`, expected a string at line 1 column 35"},
      {R"({"ok":true,"user":{"transport":"xray"}})",
       "unknown variant `xray`, expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2` at line 1 column "
       "37"},
      {R"({"ok":true,"user":"u"})",
       "invalid type: string \"u\", expected struct User at line 1 column 21"},
      {R"([true])",
       "invalid length 1, expected struct AuthResponse with 6 elements at line 1 column 6"},
      {R"({"ok":false,"error":"a","error":"b"})", "duplicate field `error` at line 1 column 31"},
      {R"({"ok":true} {"ok":true})", "trailing characters at line 1 column 13"},
      {R"({"ok":true,})", "trailing comma at line 1 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = parse_auth_response(c.body);
    // Ends the test if the body was accepted, since error() may only be read from a failed result.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
  }
}

TEST(ConfigResponse, KeepsTheConfigWholeWithSortedKeys) {
  // `ttl` is dropped as an unknown key, but the keys inside `config` are data: all three are kept
  // and come out as flow, server, user.
  auto response = parse_config_response(
      R"({"ok":true,"transport":"XRAY","config":{"user":"u","server":"s","flow":"f"},"ttl":60})");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->transport, Transport::Xray);
  EXPECT_EQ(config_response_to_json(*response),
            R"({"ok":true,"reason":null,"error":null,"transport":"XRAY",)"
            R"("config":{"flow":"f","server":"s","user":"u"},"meta":null})");

  // An answer with `ok` false still parses: the error side of the result is for unreadable bodies,
  // not for a refusal by the back end.
  auto refused = parse_config_response(R"({"ok":false,"reason":"X","error":"e"})");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(config_response_to_json(*refused),
            R"({"ok":false,"reason":"X","error":"e","transport":null,"config":null,"meta":null})");

  EXPECT_EQ(parse_config_response(R"({"ok":true,"transport":"xray"})").error(),
            "unknown variant `xray`, expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2` at line 1 "
            "column 29");
  EXPECT_EQ(parse_config_response(R"([true,null])").error(),
            "invalid length 2, expected struct ConfigResponse with 6 elements at line 1 column 11");
}

TEST(RedeemResponse, KeepsItsOwnKeyOrder) {
  // The body gives the nine keys exactly backwards, so the expected text shows that the written
  // order comes from the record and not from the input.
  auto response = parse_redeem_response(
      R"({"error":null,"reason":null,"codeSuffix":"X7","duration":"P30D","addedDays":30,)"
      R"("subscriptionEndsAt":"2030-01-01","subscription":"PREMIUM","kind":"days","ok":true})");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->addedDays, 30);
  EXPECT_EQ(
      redeem_response_to_json(*response),
      R"({"ok":true,"kind":"days","subscription":"PREMIUM","subscriptionEndsAt":"2030-01-01",)"
      R"("addedDays":30,"duration":"P30D","codeSuffix":"X7","reason":null,"error":null})");

  // A negative count is accepted and written back as it is.
  auto refused = parse_redeem_response(R"({"ok":false,"reason":"CODE_USED","addedDays":-3})");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(
      redeem_response_to_json(*refused),
      R"({"ok":false,"kind":null,"subscription":null,"subscriptionEndsAt":null,)"
      R"("addedDays":-3,"duration":null,"codeSuffix":null,"reason":"CODE_USED","error":null})");

  // The exponent makes 1e3 floating point although its value is whole, and the message shows the
  // parsed number, 1000.0, not the text of the body.
  EXPECT_EQ(parse_redeem_response(R"({"ok":true,"addedDays":1e3})").error(),
            "invalid type: floating point `1000.0`, expected i64 at line 1 column 26");
  EXPECT_EQ(parse_redeem_response(R"({"kind":"days"})").error(),
            "missing field `ok` at line 1 column 15");
}

}  // namespace
}  // namespace kivo::client
