// The split-tunnel rule and catalogue commands through the bridge.
#include <map>
#include <regex>

#include "bridge_harness.hpp"
#include "kivo/tunnel/app_catalog.hpp"

namespace kivo::client::testing {
namespace {

using SplitRules = BridgeTest;

std::vector<SplitTunnelRule> rules_of(std::string_view answer) {
  auto rules = json::read_text<std::vector<SplitTunnelRule>>(answer);
  EXPECT_TRUE(rules) << answer;
  return rules.value_or(std::vector<SplitTunnelRule>{});
}

bool is_uuid_text(const std::string& id) {
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, uuid);
}

TEST_F(SplitRules, RuleCommandsAnswerTheWholeListAfterTheirChange) {
  const std::vector<SplitTunnelRule> defaults = started_state().splitTunnelRules;
  ASSERT_EQ(defaults.size(), 4u);

  // Appended without a duplicate check, named after the path's file name.
  run_one("add_split_tunnel_rule", {{"appPath", "C:\\Tools\\App.exe\\"}, {"mode", "throughVpn"}});
  run_one("add_split_tunnel_rule", {{"appPath", ""}, {"mode", "direct"}});
  auto rules = rules_of(
      run_one("add_split_tunnel_rule", {{"appPath", "C:\\Tools\\App.exe\\"}, {"mode", "direct"}}));
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_TRUE(std::equal(defaults.begin(), defaults.end(), rules.begin()));
  const std::vector<std::pair<std::string, std::string>> added = {
      {"C:\\Tools\\App.exe\\", "App.exe"},
      {"", "application.exe"},
      {"C:\\Tools\\App.exe\\", "App.exe"}};
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_TRUE(is_uuid_text(rules[4 + i].id)) << rules[4 + i].id;
    EXPECT_EQ(rules[4 + i].appPath, added[i].first);
    EXPECT_EQ(rules[4 + i].appName, added[i].second);
    EXPECT_TRUE(rules[4 + i].enabled);
  }
  EXPECT_NE(rules[4].id, rules[6].id);
  EXPECT_EQ(state().splitTunnelRules, rules);

  // The client's own program never becomes a rule.
  EXPECT_EQ(
      rules_of(run_one("add_split_tunnel_rule",
                       {{"appPath", "C:\\Program Files\\Kivo VPN\\KIVO-VPN-WINDOWS-CLIENT.EXE"},
                        {"mode", "throughVpn"}})),
      rules);

  // An id that differs in letter case is no match, and nothing is written.
  const std::string before = state_bytes();
  const json::Value changed = {{"id", "Telegram"},
                               {"appPath", "D:\\TG.exe"},
                               {"appName", "TG"},
                               {"mode", "direct"},
                               {"enabled", false}};
  EXPECT_EQ(run_one("update_split_tunnel_rule", {{"rule", changed}}),
            R"(err:{"code":"RULE_NOT_FOUND","message":"Split tunnel rule was not found"})");
  EXPECT_EQ(state_bytes(), before);

  // The rule is replaced whole; removing a default brings it back at the end as it was.
  json::Value update = changed;
  update["id"] = "telegram";
  rules = rules_of(run_one("update_split_tunnel_rule", {{"rule", update}}));
  EXPECT_EQ(rules[3],
            (SplitTunnelRule{"telegram", "D:\\TG.exe", "TG", SplitTunnelMode::Direct, false}));
  rules = rules_of(run_one("remove_split_tunnel_rule", {{"ruleId", "telegram"}}));
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules.back(), defaults[3]);

  // An unknown id removes nothing but still writes the file; a list that finds nothing to
  // refresh writes nothing.
  auto written = age(state_path());
  EXPECT_EQ(rules_of(run_one("remove_split_tunnel_rule", {{"ruleId", "no-such-rule"}})), rules);
  EXPECT_NE(std::filesystem::last_write_time(state_path()), written);
  written = age(state_path());
  EXPECT_EQ(rules_of(run_one("list_split_tunnel_rules")), rules);
  EXPECT_EQ(std::filesystem::last_write_time(state_path()), written);
}

TEST_F(SplitRules, TheCatalogueSwitchChangesRulesWithoutDeletingThem) {
  started_state();
  // Off for an application without rules: one enabled "direct" rule.
  auto rules = rules_of(
      run_one("set_app_catalog_vpn", {{"appPath", "C:\\Apps\\Tool.exe"}, {"enabled", false}}));
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_TRUE(is_uuid_text(rules[4].id));
  const SplitTunnelRule tool{rules[4].id, "C:\\Apps\\Tool.exe", "Tool", SplitTunnelMode::Direct,
                             true};
  EXPECT_EQ(rules[4], tool);
  // On again under the same path in other letter case: the rule turns "throughVpn" and takes the
  // name of the path given; none is added.
  rules = rules_of(
      run_one("set_app_catalog_vpn", {{"appPath", "c:\\apps\\tool.exe"}, {"enabled", true}}));
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[4],
            (SplitTunnelRule{tool.id, tool.appPath, "tool", SplitTunnelMode::ThroughVpn, true}));
  EXPECT_EQ(state().splitTunnelRules, rules);

  // The catalogue: an entry per rule's application, on only for enabled "throughVpn" rules; it
  // writes nothing.
  const auto written = age(state_path());
  auto entries = json::read_text<std::vector<AppCatalogEntry>>(run_one("refresh_app_catalog"));
  ASSERT_TRUE(entries);
  std::map<std::string, bool> vpn;
  for (const auto& e : *entries) vpn[e.appName] = e.vpnEnabled;
  EXPECT_EQ(vpn["tool"], true);
  EXPECT_EQ(vpn["ChatGPT"], true);
  EXPECT_EQ(vpn["Google Chrome"], false);
  for (const auto& e : *entries) {
    if (e.appName == "tool") {
      EXPECT_EQ(e.appPath, "C:\\Apps\\Tool.exe");
    }
  }
  EXPECT_EQ(std::filesystem::last_write_time(state_path()), written);
}

}  // namespace
}  // namespace kivo::client::testing
