/*
 * Checks that an answer listing available connections is read into typed values and written out
 * again in one fixed form. A body passes through parse_available_connections, and its result
 * through available_connections_to_json, so the output shows both what was kept and what was
 * filled in. Reading is all or nothing: a fault in one item refuses the entire body with a text
 * and a position.
 */
#include "kivo/model/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

TEST(AvailableConnections, IsPassedOnWithEveryKey) {
  struct Case {
    std::string body;
    std::string written;
  };
  // An answer with ok false is still a successful parse, with its reason passed on. Absent members
  // are written as null, while unknown ones such as internalId are dropped. A latencyMs of -1 is
  // kept, as no range is checked. The last body gives members out of order and its second item as
  // nested arrays; both items come out as objects in the fixed order. The free-form details have
  // their keys sorted, but the array [2,1] inside keeps its order.
  const std::vector<Case> cases = {
      {R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","items":[]})",
       R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","error":null,"items":[],"meta":null})"},
      {R"({"ok":true,"items":[{"node":{"name":"nl-1","internalId":42},"transport":"XRAY",)"
       R"("healthy":true,"latencyMs":-1}]})",
       R"({"ok":true,"reason":null,"error":null,"items":[{"node":{"name":"nl-1","displayName":null,)"
       R"("countryCode":null,"city":null,"score":null},"transport":"XRAY","healthy":true,)"
       R"("latencyMs":-1,"failureReason":null,"endpoint":null,"details":null}],"meta":null})"},
      {"{\"meta\":{\"page\":1},\"items\":[{\"details\":{\"b\":[2,1],\"a\":null},"
       "\"endpoint\":{\"port\":443,\"host\":\"h.example\"},\"failureReason\":\"probe failed\","
       "\"latencyMs\":120,\"healthy\":false,\"transport\":\"HYSTERIA2\",\"node\":{\"score\":90,"
       "\"city\":\"Amsterdam\",\"countryCode\":\"NL\",\"displayName\":\"Нидерланды\",\"name\":\"nl-"
       "2\"}},"
       "[[\"de-1\",null,null,null,null],\"WG\",true,null,null,null,null]],\"ok\":true}\n",
       R"({"ok":true,"reason":null,"error":null,"items":[{"node":{"name":"nl-2",)"
       R"("displayName":"Нидерланды","countryCode":"NL","city":"Amsterdam","score":90},)"
       R"("transport":"HYSTERIA2","healthy":false,"latencyMs":120,"failureReason":"probe failed",)"
       R"("endpoint":{"host":"h.example","port":443},"details":{"a":null,"b":[2,1]}},)"
       R"({"node":{"name":"de-1","displayName":null,"countryCode":null,"city":null,"score":null},)"
       R"("transport":"WG","healthy":true,"latencyMs":null,"failureReason":null,"endpoint":null,)"
       R"("details":null}],"meta":{"page":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = parse_available_connections(c.body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(available_connections_to_json(*response), c.written);
  }
}

TEST(AvailableConnections, OneBadItemRefusesTheWholeAnswer) {
  // Kept to 12 characters, the one required member, so the columns below can be counted by hand.
  const std::string node = R"({"name":"n"})";
  struct Case {
    std::string body;
    std::string error;
  };
  // Positions mark the end of the offending value. For the transport xray, 28 characters lead up
  // to the node, the node adds 12 and the transport member with its comma 19, which gives column
  // 59. items has to be a list even when ok is false: neither leaving it out nor null will do.
  // latencyMs takes whole numbers, so 12.5 is refused and not rounded.
  const std::vector<Case> cases = {
      {R"({"ok":false,"reason":"X"})", "missing field `items` at line 1 column 25"},
      {R"({"ok":false,"items":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"items":[]})", "missing field `ok` at line 1 column 12"},
      {R"({"ok":true,"items":[{"node":)" + node + R"(,"transport":"xray","healthy":true}]})",
       "unknown variant `xray`, expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2` at line 1 column "
       "59"},
      {R"({"ok":true,"items":[{"node":)" + node +
           R"(,"transport":"XRAY","healthy":true,"latencyMs":12.5}]})",
       "invalid type: floating point `12.5`, expected i64 at line 1 column 91"},
      {R"({"ok":true,"items":[{"node":)" + node + R"(,"transport":"XRAY"}]})",
       "missing field `healthy` at line 1 column 60"},
      {R"({"ok":true,"items":[{"node":{"name":7},"transport":"XRAY","healthy":true}]})",
       "invalid type: integer `7`, expected a string at line 1 column 37"},
      {R"({"ok":true,"items":[]}[])", "trailing characters at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = parse_available_connections(c.body);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
  }
}

}  // namespace
}  // namespace kivo::client
