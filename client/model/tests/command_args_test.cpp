/*
 * Checks how single arguments are taken out of a command's payload and turned into typed values.
 * Each call passes the command name, the key and the payload; the names serve the refusal text,
 * and the value under the key goes to the reader for its type. Payloads are already parsed JSON,
 * so these refusals carry no line and column, unlike those for state files. Most expected refusals
 * are built with invalid_argument_text, whose full wording is spelled out once in the first test.
 */
#include "kivo/model/command_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::client {
namespace {

// Parses a literal into the JSON kind of CommandPayload. The result is dereferenced without a
// check, so the literals given to it must be valid JSON; refusals under test concern the shape of
// the value, not its syntax.
CommandPayload args(const char* json) {
  return *kivo::json::parse_value(json);
}

TEST(CommandArgs, RefusalTextsNameTheCommandAndTheKey) {
  EXPECT_EQ(parse_connection_filter("list_connections", "filter", args("{}")).error(),
            "command list_connections is missing the argument `filter`");
  // Keys are matched by exact case, so Filter does not stand in for filter and the argument counts
  // as missing.
  EXPECT_EQ(parse_connection_filter("list_connections", "filter", args(R"({"Filter":{}})")).error(),
            "command list_connections is missing the argument `filter`");
  // A payload of raw bytes has no keys to look up, so it gets a text of its own rather than the
  // one for a missing argument.
  EXPECT_EQ(text_argument("redeem_subscription_code", "code", RawPayload{{'a', 'b'}}).error(),
            "command redeem_subscription_code needs the argument `code` but was called with raw "
            "bytes instead of JSON arguments");
  // The complete sentence is written out here on purpose. Other tests build it with
  // invalid_argument_text, and without this literal a change in that helper would alter both sides
  // of their comparisons and go unnoticed.
  EXPECT_EQ(text_argument("redeem_subscription_code", "code", args(R"({"code":5})")).error(),
            "invalid argument `code` for command redeem_subscription_code: invalid type: integer "
            "`5`, expected a string");
}

TEST(CommandArgs, ConnectionFilter) {
  struct Case {
    const char* payload;
    // Holds the filter a payload should give, or nothing when the payload should be refused; the
    // loop picks its checks by this.
    std::optional<ConnectionFilter> expected;
    std::string error;  // the reader's text, when refused
  };
  // transport and node may be absent or null, but includeUnhealthy must be present and a real
  // boolean, not the string "true". Arrays are read by position as transport, node,
  // includeUnhealthy, and need exactly three elements: two are too few and four are refused as too
  // many. Keys beside filter in the payload are ignored. A filter that is null is present but of
  // the wrong type, so its text differs from that of a missing argument.
  const std::vector<Case> cases = {
      {R"({"filter":{"includeUnhealthy":false},"other":1})", ConnectionFilter{}, ""},
      {R"({"filter":{"transport":"TUIC","node":"nl-1","includeUnhealthy":true}})",
       ConnectionFilter{Transport::Tuic, "nl-1", true}, ""},
      {R"({"filter":[null,null,true]})", ConnectionFilter{std::nullopt, std::nullopt, true}, ""},
      {R"({"filter":{"transport":{"XRAY":null},"node":null,"includeUnhealthy":true}})",
       ConnectionFilter{Transport::Xray, std::nullopt, true}, ""},
      {R"({"filter":[null,null,true,1]})", std::nullopt,
       "invalid length 4, expected fewer elements in array"},
      {R"({"filter":[null,null]})", std::nullopt,
       "invalid length 2, expected struct ConnectionFilter with 3 elements"},
      {R"({"filter":{"transport":"XRAY"}})", std::nullopt, "missing field `includeUnhealthy`"},
      {R"({"filter":{"includeUnhealthy":"true"}})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"filter":{"transport":"xray","includeUnhealthy":true}})", std::nullopt,
       "unknown variant `xray`, expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2`"},
      {R"({"filter":{"node":7,"includeUnhealthy":true}})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {R"({"filter":null})", std::nullopt, "invalid type: null, expected struct ConnectionFilter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto filter = parse_connection_filter("list_connections", "filter", args(c.payload));
    if (c.expected) {
      ASSERT_TRUE(filter) << filter.error();
      EXPECT_EQ(*filter, *c.expected);
    } else {
      ASSERT_FALSE(filter);
      // The table holds the inner reason alone; the command and key are wrapped around it here, as
      // the parser does for its own result.
      EXPECT_EQ(filter.error(), invalid_argument_text("list_connections", "filter", c.error));
    }
  }
}

TEST(CommandArgs, EnumerationsFromValues) {
  struct Case {
    const char* payload;
    std::optional<TunnelMode> expected;
    std::string error;
  };
  // A variant is accepted as a string or as an object with the variant as its one key and null as
  // its value. Zero keys and two keys get the same refusal, a value other than null is refused as
  // not being a unit, and names are matched by exact case.
  const std::vector<Case> cases = {
      {R"({"tunnelMode":"split"})", TunnelMode::Split, ""},
      {R"({"tunnelMode":{"split":null}})", TunnelMode::Split, ""},
      {R"({"tunnelMode":{"full":null}})", TunnelMode::Full, ""},
      {R"({"tunnelMode":{"split":1}})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"tunnelMode":"SPLIT"})", std::nullopt,
       "unknown variant `SPLIT`, expected `full` or `split`"},
      {R"({"tunnelMode":{"Split":null}})", std::nullopt,
       "unknown variant `Split`, expected `full` or `split`"},
      {R"({"tunnelMode":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"tunnelMode":{"full":null,"split":null}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"tunnelMode":5})", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {R"({"tunnelMode":null})", std::nullopt, "invalid type: null, expected string or map"},
      {R"({"tunnelMode":["split"]})", std::nullopt,
       "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto mode = tunnel_mode_argument("set_tunnel_mode", "tunnelMode", args(c.payload));
    if (c.expected) {
      ASSERT_TRUE(mode) << mode.error();
      EXPECT_EQ(*mode, *c.expected);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error(), invalid_argument_text("set_tunnel_mode", "tunnelMode", c.error));
    }
  }

  // A second enumeration shows that the same rules hold outside TunnelMode, with the command and
  // key of this call in the text.
  auto direct =
      split_tunnel_mode_argument("add_split_tunnel_rule", "mode", args(R"({"mode":"direct"})"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, SplitTunnelMode::Direct);
  EXPECT_EQ(
      split_tunnel_mode_argument("add_split_tunnel_rule", "mode", args(R"({"mode":null})")).error(),
      invalid_argument_text("add_split_tunnel_rule", "mode",
                            "invalid type: null, expected string or map"));
}

TEST(CommandArgs, TextsBooleansAndSelections) {
  // One payload serves two lookups, as each call takes out just the key it names. The empty
  // appPath is returned as an empty string: the type is checked here, not whether the path is
  // usable.
  const CommandPayload rule_call = args(R"({"appPath":"","enabled":true})");
  auto empty = text_argument("add_split_tunnel_rule", "appPath", rule_call);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  auto enabled = bool_argument("set_app_catalog_vpn", "enabled", rule_call);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(*enabled);
  EXPECT_EQ(bool_argument("set_app_catalog_vpn", "enabled", args(R"({"enabled":"yes"})")).error(),
            invalid_argument_text("set_app_catalog_vpn", "enabled",
                                  "invalid type: string \"yes\", expected a boolean"));
  // A null under the key is not treated as absent. The key was found, so the refusal is about the
  // type and not about a missing argument.
  EXPECT_EQ(text_argument("remove_split_tunnel_rule", "ruleId", args(R"({"ruleId":null})")).error(),
            invalid_argument_text("remove_split_tunnel_rule", "ruleId",
                                  "invalid type: null, expected a string"));

  // The two selections use different forms in one payload, an object for the transport and an
  // array of mode and node name for the node. Both forms must lead to the same kind of value.
  const CommandPayload select = args(
      R"({"selectedTransport":{"mode":"manual","transport":"HYSTERIA2"},"selectedNode":["manual","de-1"]})");
  auto transport =
      parse_transport_selection_argument("select_connection", "selectedTransport", select);
  ASSERT_TRUE(transport) << transport.error();
  EXPECT_EQ(*transport, (TransportSelection{SelectionMode::Manual, Transport::Hysteria2}));
  auto node = parse_node_selection_argument("select_connection", "selectedNode", select);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(*node, (NodeSelection{SelectionMode::Manual, "de-1"}));
  // A node name does not imply a manual selection; mode has to be given, and its absence is
  // refused.
  EXPECT_EQ(parse_node_selection_argument("select_connection", "selectedNode",
                                          args(R"({"selectedNode":{"nodeName":"x"}})"))
                .error(),
            invalid_argument_text("select_connection", "selectedNode", "missing field `mode`"));
}

TEST(CommandArgs, SplitTunnelRule) {
  // The additional icon key is skipped, so a caller may send a richer object than the rule stores.
  auto rule = parse_split_tunnel_rule_argument(
      "update_split_tunnel_rule", "rule",
      args(
          R"({"rule":{"id":"r","appPath":"C:\\a.exe","appName":"a","mode":"throughVpn","enabled":true,"icon":"x"}})"));
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(*rule, (SplitTunnelRule{"r", "C:\\a.exe", "a", SplitTunnelMode::ThroughVpn, true}));
  // The field enabled has no default. A rule without it is refused rather than being switched on
  // or off silently.
  EXPECT_EQ(parse_split_tunnel_rule_argument(
                "update_split_tunnel_rule", "rule",
                args(R"({"rule":{"id":"r","appPath":"p","appName":"a","mode":"direct"}})"))
                .error(),
            invalid_argument_text("update_split_tunnel_rule", "rule", "missing field `enabled`"));
}

TEST(CommandArgs, ProblemReportInput) {
  // transport and node given as null become empty optionals, while diagnostics given as null stays
  // a JSON null, which the nullptr in the expected value stands for.
  auto input = parse_problem_report_input(
      "send_problem_report", "input",
      args(R"({"input":{"platform":"windows","appVersion":"1.2.3","transport":null,"node":null,)"
           R"("stage":"connect","message":"failed","diagnostics":null}})"));
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, (ProblemReportInput{"windows", "1.2.3", std::nullopt, std::nullopt, "connect",
                                        "failed", nullptr}));

  auto with_data = parse_problem_report_input(
      "send_problem_report", "input",
      args(
          R"({"input":{"platform":"windows","appVersion":"1.2.3","transport":"XRAY","node":"nl-1",)"
          R"("stage":"connect","message":"failed","diagnostics":{"b":1,"a":[true]}}})"));
  ASSERT_TRUE(with_data) << with_data.error();
  EXPECT_EQ(with_data->transport, Transport::Xray);
  // The diagnostics are kept as generic JSON without a fixed shape. Their content survives, but
  // the keys come out sorted, so b and a in the input are written as a and b.
  EXPECT_EQ(kivo::json::dump_compact(with_data->diagnostics), R"({"a":[true],"b":1})");

  // The input lacks transport, node and diagnostics, yet the refusal names diagnostics. The first
  // two may be left out; diagnostics may be null but its key must be there.
  EXPECT_EQ(
      parse_problem_report_input(
          "send_problem_report", "input",
          args(R"({"input":{"platform":"windows","appVersion":"1","stage":"s","message":"m"}})"))
          .error(),
      invalid_argument_text("send_problem_report", "input", "missing field `diagnostics`"));
}

}  // namespace
}  // namespace kivo::client
