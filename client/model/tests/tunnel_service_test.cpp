/*
 * Pins the exact text forms of tunnel statuses and requests: what parse_tunnel_status accepts, how
 * it words a refusal, and the JSON that the three writers produce. Written output is compared as
 * whole strings, so key order, spacing and escapes all count. The two reading tests run a table of
 * texts through one loop, with the text as the trace so that a failure names its row.
 */
#include "kivo/model/tunnel_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

TEST(TunnelStatus, ReadsRepliesStatusLinesAndFiles) {
  struct Case {
    std::string text;
    TunnelStatus expected;
  };
  // The rows cover keys in either order, an unknown key (pid) that is skipped, an absent message
  // that reads the same as null, a trailing line break and the array form, which holds status then
  // message.
  const std::vector<Case> cases = {
      {R"({"status":"connected"})", {ConnectionStatus::Connected, std::nullopt}},
      {R"({"status":"connected","message":null})", {ConnectionStatus::Connected, std::nullopt}},
      {R"({"pid":{"xray":[1,2]},"message":"Tunnel stopped","status":"idle"})",
       {ConnectionStatus::Idle, "Tunnel stopped"}},
      {"{\"status\":\"error\",\"message\":\"CONFLICTING_VPN_ACTIVE: x\"}\r\n",
       {ConnectionStatus::Error, "CONFLICTING_VPN_ACTIVE: x"}},
      {R"(["idle",null])", {ConnectionStatus::Idle, std::nullopt}},
      {R"({"status":"fetching_config"})", {ConnectionStatus::FetchingConfig, std::nullopt}},
      {R"({"status":"expired"})", {ConnectionStatus::Expired, std::nullopt}},
      // The service's mark of another user's session; the array form and a mark of another type
      // carry none.
      {R"({"status":"connected","message":"up","connectedByOtherUser":true})",
       {ConnectionStatus::Connected, "up", true}},
      {R"({"status":"connected","message":"up","connectedByOtherUser":"yes"})",
       {ConnectionStatus::Connected, "up", false}},
      {R"(["connected","up"])", {ConnectionStatus::Connected, "up", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto status = parse_tunnel_status(c.text);
    // Ends the test at the first text that is refused, because the next line dereferences the
    // result.
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.expected);
  }
  // Never written: the client's own texts of a status keep their two keys.
  EXPECT_EQ(tunnel_status_to_json({ConnectionStatus::Connected, "up", true}),
            R"({"status":"connected","message":"up"})");
}

TEST(TunnelStatus, RefusesWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mark where reading stopped: the closing brace (15) for a missing
  // field, the closing quote of the value (21) for an unknown variant, and the closing quote of
  // the second key (25) for a duplicate. Trailing text is marked at its first character that is
  // not blank, hence 18 without a space and 19 with one. Empty input gives column 0.
  const std::vector<Case> cases = {
      {R"({"message":"x"})", "missing field `status` at line 1 column 15"},
      {R"({"status":"CONNECTED"})",
       "unknown variant `CONNECTED`, expected one of `idle`, `authenticating`, `fetching_config`, "
       "`connecting`, `connected`, `disconnecting`, `error`, `expired` at line 1 column 21"},
      {R"({"status":"idle"}{"status":"idle"})", "trailing characters at line 1 column 18"},
      {R"({"status":"idle"} x)", "trailing characters at line 1 column 19"},
      {R"(["idle"])",
       "invalid length 1, expected struct TunnelStatus with 2 elements at line 1 column 8"},
      {R"({"status":"idle","status":"idle"})", "duplicate field `status` at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto status = parse_tunnel_status(c.text);
    // Must stop the test on an unexpected success, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
  }
}

TEST(TunnelStatus, CompactFormAlwaysCarriesTheMessage) {
  // A status without a message still writes the key, with null as its value.
  EXPECT_EQ(tunnel_status_to_json({ConnectionStatus::Idle, std::nullopt}),
            R"({"status":"idle","message":null})");
  EXPECT_EQ(tunnel_status_to_json({ConnectionStatus::Error, "bad \"x\" at C:\\y"}),
            R"({"status":"error","message":"bad \"x\" at C:\\y"})");
}

TEST(ServiceIpcRequest, IsOneCompactMessage) {
  EXPECT_EQ(serialize_service_request({ServiceCommand::Status, std::nullopt}),
            R"({"command":"status","requestPath":null})");
  EXPECT_EQ(serialize_service_request({ServiceCommand::Disconnect, std::nullopt}),
            R"({"command":"disconnect","requestPath":null})");
  // The path holds single backslashes in memory; the raw string on the expected side shows them
  // doubled by JSON escaping.
  EXPECT_EQ(
      serialize_service_request(
          {ServiceCommand::Connect, "C:\\Users\\a\\AppData\\Roaming\\product-tunnel-request.json"}),
      R"({"command":"connect","requestPath":"C:\\Users\\a\\AppData\\Roaming\\product-tunnel-request.json"})");
}

TEST(ProductTunnelRequest, PrettyFormSortsTheConfigAndAlwaysCarriesThePolicy) {
  ProductTunnelRequest request;
  request.tunnelMode = TunnelMode::Full;
  request.transport = Transport::Xray;
  // Both levels list their keys in reverse alphabetical order (server before outbound, port before
  // id), so the expected text can match only if nested objects are sorted too.
  request.config = *kivo::json::parse_value(R"({"server":"s","outbound":{"port":443,"id":"u"}})");
  // The policy was never set on this request, yet it is written with an empty rules list. The
  // outer keys keep their own order; only the config is sorted.
  EXPECT_EQ(product_tunnel_request_to_json(request), R"({
  "tunnelMode": "full",
  "transport": "XRAY",
  "config": {
    "outbound": {
      "id": "u",
      "port": 443
    },
    "server": "s"
  },
  "splitTunnelPolicy": {
    "rules": []
  }
})");

  // The same object is reused, so each field that should differ from the first half is assigned
  // again.
  request.tunnelMode = TunnelMode::Split;
  request.transport = Transport::Hysteria2;
  request.config = kivo::json::Value::object();
  request.splitTunnelPolicy.rules = {
      {"r1", "C:\\Program Files\\B\\b.exe", "B", SplitTunnelMode::ThroughVpn, true}};
  EXPECT_EQ(product_tunnel_request_to_json(request), R"({
  "tunnelMode": "split",
  "transport": "HYSTERIA2",
  "config": {},
  "splitTunnelPolicy": {
    "rules": [
      {
        "id": "r1",
        "appPath": "C:\\Program Files\\B\\b.exe",
        "appName": "B",
        "mode": "throughVpn",
        "enabled": true
      }
    ]
  }
})");
}

}  // namespace
}  // namespace kivo::client
