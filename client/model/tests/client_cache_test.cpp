/*
 * Pins down how the client's saved state is read from JSON text and written back. Texts go through
 * parse_client_cache and the result is compared by equality with a ClientCache built in the test,
 * while the compact and the indented writer are compared character by character. kMinimal and
 * full_cache mark the two ends, from the required members alone to a value in every member.
 * Refusals are compared as whole strings, so a change in member order, wording or position
 * counting shows up here.
 */
#include "kivo/model/client_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

// The least a state file must hold.
constexpr const char* kMinimal =
    R"({"deviceId":"d-1","selectedTransport":{"mode":"auto"},"selectedNode":{"mode":"auto"},)"
    R"("splitTunnelRules":[],"connectionStatus":"idle"})";

// Gives every member a value that differs from its default, so a member lost in writing or reading
// breaks the round trip instead of being hidden by the default. A new ClientCache member should be
// set here too.
ClientCache full_cache() {
  ClientCache c;
  c.deviceId = "6f1c2b4e-93a1-4d55-8c1e-0b7f3a9d2e10";
  c.token = "tok-1";
  c.subscription = "PREMIUM";
  c.subscriptionEndsAt = "2030-01-01T00:00:00Z";
  c.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  c.selectedNode = {SelectionMode::Manual, "nl-1"};
  // The keys are deliberately not in alphabetical order here: user, server, ports. The config is
  // held as a generic JSON value, and both writers put its keys out sorted as ports, server, user,
  // with flow before id inside user. The dereference needs the literal to parse.
  c.vpnConfig =
      *kivo::json::parse_value(R"({"user":{"id":"u","flow":"x"},"server":"a","ports":[1,2]})");
  c.vpnConfigTransport = Transport::Tuic;
  c.connectedTransport = Transport::Tuic;
  c.connectedNode = "nl-1";
  c.tunnelMode = TunnelMode::Split;
  c.splitTunnelRules = {{"r1", "C:\\Apps\\a.exe", "A", SplitTunnelMode::Direct, true}};
  c.catalogMigrated = true;
  c.lastSessionCheckAt = "1700000000";
  c.connectionStatus = ConnectionStatus::Connected;
  c.lastError = "said \"no\"";
  return c;
}

TEST(ClientCache, MinimalStateTakesDefaultsAndIsWrittenWithEveryKey) {
  auto cache = parse_client_cache(kMinimal);
  ASSERT_TRUE(cache) << cache.error();
  // Setting deviceId alone is enough for equality, which shows that automatic selections, the idle
  // status and an empty rule list are also the defaults of a fresh ClientCache.
  ClientCache expected;
  expected.deviceId = "d-1";
  EXPECT_EQ(*cache, expected);
  EXPECT_EQ(cache->tunnelMode, TunnelMode::Full);
  EXPECT_FALSE(cache->catalogMigrated);

  // Absent values are written as null rather than left out, so the written text has all 16 members
  // even though the text read had five. The order is fixed and is the same order the array form
  // relies on.
  EXPECT_EQ(client_cache_to_json(*cache),
            R"({"deviceId":"d-1","token":null,"subscription":null,"subscriptionEndsAt":null,)"
            R"("selectedTransport":{"mode":"auto","transport":null},)"
            R"("selectedNode":{"mode":"auto","nodeName":null},"vpnConfig":null,)"
            R"("vpnConfigTransport":null,"connectedTransport":null,"connectedNode":null,)"
            R"("tunnelMode":"full","splitTunnelRules":[],"catalogMigrated":false,)"
            R"("lastSessionCheckAt":null,"connectionStatus":"idle","lastError":null})");
  // The indented form uses two spaces per level, keeps an empty list as [] on one line and ends
  // without a line feed after the last brace.
  EXPECT_EQ(write_client_cache_pretty(*cache), R"({
  "deviceId": "d-1",
  "token": null,
  "subscription": null,
  "subscriptionEndsAt": null,
  "selectedTransport": {
    "mode": "auto",
    "transport": null
  },
  "selectedNode": {
    "mode": "auto",
    "nodeName": null
  },
  "vpnConfig": null,
  "vpnConfigTransport": null,
  "connectedTransport": null,
  "connectedNode": null,
  "tunnelMode": "full",
  "splitTunnelRules": [],
  "catalogMigrated": false,
  "lastSessionCheckAt": null,
  "connectionStatus": "idle",
  "lastError": null
})");
}

TEST(ClientCache, FullStateRoundTripsThroughBothForms) {
  const ClientCache cache = full_cache();
  const std::string pretty = write_client_cache_pretty(cache);
  // Members of ClientCache and of its nested structures keep their declared order, whereas the
  // keys inside vpnConfig are sorted. Non-empty arrays are spread over lines, one element to a
  // line.
  EXPECT_EQ(pretty, R"({
  "deviceId": "6f1c2b4e-93a1-4d55-8c1e-0b7f3a9d2e10",
  "token": "tok-1",
  "subscription": "PREMIUM",
  "subscriptionEndsAt": "2030-01-01T00:00:00Z",
  "selectedTransport": {
    "mode": "manual",
    "transport": "TUIC"
  },
  "selectedNode": {
    "mode": "manual",
    "nodeName": "nl-1"
  },
  "vpnConfig": {
    "ports": [
      1,
      2
    ],
    "server": "a",
    "user": {
      "flow": "x",
      "id": "u"
    }
  },
  "vpnConfigTransport": "TUIC",
  "connectedTransport": "TUIC",
  "connectedNode": "nl-1",
  "tunnelMode": "split",
  "splitTunnelRules": [
    {
      "id": "r1",
      "appPath": "C:\\Apps\\a.exe",
      "appName": "A",
      "mode": "direct",
      "enabled": true
    }
  ],
  "catalogMigrated": true,
  "lastSessionCheckAt": "1700000000",
  "connectionStatus": "connected",
  "lastError": "said \"no\""
})");
  const std::string compact = client_cache_to_json(cache);
  EXPECT_EQ(compact,
            R"({"deviceId":"6f1c2b4e-93a1-4d55-8c1e-0b7f3a9d2e10","token":"tok-1",)"
            R"("subscription":"PREMIUM","subscriptionEndsAt":"2030-01-01T00:00:00Z",)"
            R"("selectedTransport":{"mode":"manual","transport":"TUIC"},)"
            R"("selectedNode":{"mode":"manual","nodeName":"nl-1"},)"
            R"("vpnConfig":{"ports":[1,2],"server":"a","user":{"flow":"x","id":"u"}},)"
            R"("vpnConfigTransport":"TUIC","connectedTransport":"TUIC","connectedNode":"nl-1",)"
            R"("tunnelMode":"split","splitTunnelRules":[{"id":"r1","appPath":"C:\\Apps\\a.exe",)"
            R"("appName":"A","mode":"direct","enabled":true}],"catalogMigrated":true,)"
            R"("lastSessionCheckAt":"1700000000","connectionStatus":"connected",)"
            R"("lastError":"said \"no\""})");

  // Both layouts must read back to the same value, including the backslashes in appPath and the
  // quotes in lastError, which are escaped on writing and restored on reading.
  for (const std::string& text : {pretty, compact}) {
    auto back = parse_client_cache(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, cache);
  }
}

TEST(ClientCache, AcceptsLenientButValidForms) {
  struct Case {
    const char* what;
    std::string text;
    ClientCache expected;
  };
  ClientCache base;
  base.deviceId = "d-1";
  // A manual mode without a transport or node name is accepted as it stands. The reader does not
  // check that a manual selection names something, so code using the selection has to allow for
  // the empty value.
  ClientCache manual = base;
  manual.selectedTransport.mode = SelectionMode::Manual;
  manual.selectedNode.mode = SelectionMode::Manual;
  ClientCache with_rule = base;
  with_rule.splitTunnelRules = {{"r", "C:\\a.exe", "a", SplitTunnelMode::ThroughVpn, false}};
  ClientCache split = base;
  split.tunnelMode = TunnelMode::Split;

  const std::string tail = R"("splitTunnelRules":[],"connectionStatus":"idle"})";
  // The cases widen the input without changing its meaning: null for an optional member, leading
  // and trailing white space, members in another order, and unknown keys whose nested values are
  // skipped whole. An enumeration may also be an object with the variant as its one key and null
  // as its value. In the array form, position replaces the key, so its 16 elements must follow the
  // order in which the writer puts out the members.
  const std::vector<Case> cases = {
      {"null token is no token",
       R"({"deviceId":"d-1","token":null,"subscription":null,"connectedTransport":null,)"
       R"("selectedTransport":{"mode":"auto"},"selectedNode":{"mode":"auto"},)" +
           tail,
       base},
      {"selections with only mode manual",
       R"({"deviceId":"d-1","selectedTransport":{"mode":"manual"},)"
       R"("selectedNode":{"mode":"manual"},)" +
           tail,
       manual},
      {"unknown keys with deep values are skipped, members in any order",
       " \r\n\t{\"connectionStatus\":\"idle\",\"pid\":{\"a\":[1,{\"b\":null}]},"
       "\"selectedNode\":{\"mode\":\"auto\",\"x\":1},\"deviceId\":\"d-1\","
       "\"selectedTransport\":{\"mode\":\"auto\"},\"splitTunnelRules\":[]}\n",
       base},
      {"rule with an extra key",
       R"({"deviceId":"d-1","selectedTransport":{"mode":"auto"},"selectedNode":{"mode":"auto"},)"
       R"("splitTunnelRules":[{"id":"r","appPath":"C:\\a.exe","appName":"a","iconPath":"i.png",)"
       R"("mode":"throughVpn","enabled":false}],"connectionStatus":"idle"})",
       with_rule},
      {"one-member enumeration form",
       R"({"deviceId":"d-1","tunnelMode":{ "split" : null },"selectedTransport":{"mode":"auto"},)"
       R"("selectedNode":{"mode":"auto"},)" +
           tail,
       split},
      {"array form with nested array forms",
       R"(["d-1",null,null,null,["auto",null],["auto",null],null,null,null,null,"full",[],false,)"
       R"(null,"idle",null])",
       base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cache = parse_client_cache(c.text);
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(*cache, c.expected);
  }
}

TEST(ClientCache, RefusesWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The fragment ends in a comma, so some of the texts below are cut off after it. They still give
  // the error of the earlier bad member, because reading stops at the first problem and does not
  // reach the broken end.
  const std::string sel = R"("selectedTransport":{"mode":"auto"},"selectedNode":{"mode":"auto"},)";
  // Columns count from 1 and show how far reading had got. In the third case the n of null is
  // column 32, and the refusal comes right there; a null for catalogMigrated is read through to
  // column 40 before its type is refused. A missing field is reported at the closing brace, a
  // duplicate at the end of the second key. The array of two elements gives length 4, not 2:
  // subscription and subscriptionEndsAt may be absent, and selectedTransport at index 4 is the
  // first element that may not.
  const std::vector<Case> cases = {
      {R"({"deviceId":"d-1",)" + sel + R"("splitTunnelRules":[]})",
       "missing field `connectionStatus` at line 1 column 107"},
      {"{" + sel + "\n \"splitTunnelRules\":[]\n}", "missing field `deviceId` at line 3 column 1"},
      {R"({"deviceId":"d-1","tunnelMode":null,)" + sel, "expected value at line 1 column 32"},
      {R"({"deviceId":"d-1","catalogMigrated":null,)" + sel,
       "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"deviceId":"d-1","tunnelMode":"Split",)" + sel,
       "unknown variant `Split`, expected `full` or `split` at line 1 column 38"},
      {R"({"deviceId":"d-1","selectedTransport":{"mode":"auto","transport":"xray"}})",
       "unknown variant `xray`, expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2` at line 1 "
       "column 71"},
      {R"({"deviceId":"d-1","selectedTransport":{}})", "missing field `mode` at line 1 column 40"},
      {R"({"deviceId":"d-1",)" + sel +
           R"("splitTunnelRules":[{"id":"r","appPath":"p","appName":"a","mode":"direct"}]})",
       "missing field `enabled` at line 1 column 159"},
      {R"({"deviceId":"d-1","deviceId":"d-2"})", "duplicate field `deviceId` at line 1 column 28"},
      {R"(["d-1",null])",
       "invalid length 4, expected struct ClientCache with 16 elements at line 1 column 12"},
      {R"(["d-1",null,null,null,["auto",null],["auto",null],null,null,null,null,"full",[],false,)"
       R"(null,"idle",null,1])",
       "trailing characters at line 1 column 104"},
      {std::string(kMinimal) + " {}", "trailing characters at line 1 column 135"},
      {std::string(kMinimal) + "}", "trailing characters at line 1 column 134"},
      {R"("d-1")", "invalid type: string \"d-1\", expected struct ClientCache at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cache = parse_client_cache(c.text);
    // The assertion has to come before error() is used, since the error text exists only when
    // parsing failed.
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error(), c.error);
  }
}

TEST(ClientCache, SplitRuleListsAreOneCompactLine) {
  const std::vector<SplitTunnelRule> rules = {
      {"a", "C:\\A\\a.exe", "A", SplitTunnelMode::ThroughVpn, true},
      {"b", "C:/B/b.exe", "Б", SplitTunnelMode::Direct, false}};
  EXPECT_EQ(
      split_rules_to_json(rules),
      R"([{"id":"a","appPath":"C:\\A\\a.exe","appName":"A","mode":"throughVpn","enabled":true},)"
      R"({"id":"b","appPath":"C:/B/b.exe","appName":"Б","mode":"direct","enabled":false}])");
  EXPECT_EQ(split_rules_to_json({}), "[]");

  // A rule can also be read from an array in the order id, appPath, appName, mode, enabled. With
  // four elements the refusal comes at the closing bracket, column 22, because enabled has no
  // default.
  auto rule = parse_split_tunnel_rule(R"(["b","C:/B/b.exe","Б","direct",false])");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(*rule, rules[1]);
  EXPECT_EQ(
      parse_split_tunnel_rule(R"(["b","p","n","direct"])").error(),
      "invalid length 4, expected struct SplitTunnelRule with 5 elements at line 1 column 22");
}

}  // namespace
}  // namespace kivo::client
