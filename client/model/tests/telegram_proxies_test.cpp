/*
 * Checks that an answer listing Telegram proxies is read, kept in order and written out again with
 * a fixed set of members. Bodies are mostly put together from kNode and item, go through
 * parse_telegram_proxies, and are either written back with telegram_proxies_to_json or compared by
 * their refusal text. One faulty item refuses the whole answer.
 */
#include "kivo/model/telegram_proxies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

// The members stand in the order the writer uses, so this text can serve both as input and as part
// of the expected output. Its length of 79 characters also enters the error columns further down.
constexpr const char* kNode =
    R"({"name":"nl-1","displayName":"Amsterdam","countryCode":"NL","city":"Amsterdam"})";

// Builds an item object from the shared node and server plus the members in tail. The tail comes
// without a leading or trailing comma and must hold at least one member, since the comma before it
// is already written.
std::string item(const std::string& tail) {
  return std::string(R"({"node":)") + kNode + R"(,"server":"p.example",)" + tail + "}";
}

TEST(TelegramProxies, ArePassedOnWithEveryKeyInOrder) {
  struct Case {
    std::string body;
    std::string written;
  };
  // internalId is dropped, a missing checkedAt is written as null, and the keys of the free-form
  // meta are sorted, so ttl and etag change places. The last body uses arrays at all levels, with
  // null in the positions that have no value, and is written as objects.
  const std::vector<Case> cases = {
      {R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","items":[]})",
       R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","error":null,"items":[],"meta":null})"},
      // Port range and link scheme are the page's to judge.
      {R"({"ok":true,"meta":{"ttl":60,"etag":"x"},"items":[)" +
           item(R"("port":70000,"link":"https://t.me/proxy?server=p","internalId":5)") + "," +
           item(R"("port":-1,"checkedAt":"2030-01-01T00:00:00Z","link":"tg://proxy?server=p")") +
           "]}",
       std::string(R"({"ok":true,"reason":null,"error":null,"items":[{"node":)") + kNode +
           R"(,"server":"p.example","port":70000,"checkedAt":null,"link":"https://t.me/proxy?server=p"},)"
           R"({"node":)" +
           kNode +
           R"(,"server":"p.example","port":-1,"checkedAt":"2030-01-01T00:00:00Z",)"
           R"("link":"tg://proxy?server=p"}],"meta":{"etag":"x","ttl":60}})"},
      {"[true,null,null,[[[\"n\",\"N\",\"NL\",\"C\"],\"s\",443,null,\"tg://proxy?x\"]],null]\n",
       R"({"ok":true,"reason":null,"error":null,"items":[{"node":{"name":"n","displayName":"N",)"
       R"("countryCode":"NL","city":"C"},"server":"s","port":443,"checkedAt":null,)"
       R"("link":"tg://proxy?x"}],"meta":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = parse_telegram_proxies(c.body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(telegram_proxies_to_json(*response), c.written);
  }
}

TEST(TelegramProxies, KeepEveryItemInTheAnswersOrder) {
  std::string body = R"({"ok":true,"items":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) body += ',';
    body += item(R"("port":)" + std::to_string(1000 + i) + R"(,"link":"tg://proxy?i=)" +
                 std::to_string(i) + "\"");
  }
  body += "]}";
  auto response = parse_telegram_proxies(body);
  ASSERT_TRUE(response) << response.error();
  // The size has to be asserted before the loop, which would otherwise index past the end of a
  // shorter list.
  ASSERT_EQ(response->items.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(response->items[i].port, 1000 + i);
}

TEST(TelegramProxies, OneBadItemRefusesTheWholeAnswer) {
  struct Case {
    std::string body;
    std::string error;
  };
  // In the case without a link, 20 characters precede the item and the item is 120 long, so its
  // closing brace is column 140. The countryCode is required here, as is the whole node: null is
  // not accepted for it. A port must be written as an integer, so 443.0 is refused even though its
  // value is whole, and so is the string "443".
  const std::vector<Case> cases = {
      {R"({"ok":false,"reason":"X"})", "missing field `items` at line 1 column 25"},
      {R"({"ok":false,"items":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"ok":true,"items":[)" + item(R"("port":443)") + "]}",
       "missing field `link` at line 1 column 140"},
      {R"({"ok":true,"items":[{"node":{"name":"n","displayName":"N","city":"C"},"server":"s",)"
       R"("port":1,"link":"l"}]})",
       "missing field `countryCode` at line 1 column 69"},
      {R"({"ok":true,"items":[{"node":null,"server":"s","port":1,"link":"l"}]})",
       "invalid type: null, expected struct TelegramProxyNode at line 1 column 32"},
      {R"({"ok":true,"items":[)" + item(R"("port":443.0,"link":"l")") + "]}",
       "invalid type: floating point `443.0`, expected i64 at line 1 column 141"},
      {R"({"ok":true,"items":[)" + item(R"("port":"443","link":"l")") + "]}",
       "invalid type: string \"443\", expected i64 at line 1 column 141"},
      {R"({"ok":true,"items":[[]]})",
       "invalid length 0, expected struct TelegramProxyItem with 5 elements at line 1 column 22"},
      {R"({"ok":true,"items":[]}{"ok":true,"items":[]})",
       "trailing characters at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = parse_telegram_proxies(c.body);
    // Stops the test when a bad body is accepted, as there would then be no error text to compare.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
  }
}

}  // namespace
}  // namespace kivo::client
