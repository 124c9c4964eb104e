// The connect plan and the split-rule operations on the shared state.
#include <gtest/gtest.h>

#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::fails;
using testing::FakeSystem;

// Sets the configuration together with the transport it was made for, which the plan can then use
// whatever transport the user has selected.
ClientCache with_config(Transport transport) {
  ClientCache c = testing::sample_cache();
  c.vpnConfig = testing::xray_config();
  c.vpnConfigTransport = transport;
  return c;
}

// A missing or unreadable file gives a default cache, so a save that did not happen shows up as a
// failed comparison.
ClientCache saved(FakeSystem& sys) {
  return read_state_file(sys.ctx(), sys.state_file()).value_or(ClientCache{});
}

TEST(ConnectPlan, TakesTheConfigurationsTransportAndTheApplicableRules) {
  FakeSystem sys;
  const auto browser = platform::path_to_utf8(sys.touch(sys.temp / "apps" / "browser.exe"));
  const auto folder = platform::path_to_utf8(sys.temp / "apps");
  const auto own =
      platform::path_to_utf8(sys.touch(sys.temp / "apps" / "kivo-vpn-windows-client.exe"));
  ClientCache cache = with_config(Transport::Xray);
  // The manual selection differs from the configuration's transport on purpose: the plan must
  // follow the configuration, Xray.
  cache.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  cache.tunnelMode = TunnelMode::Split;
  // Rule a applies, b is disabled, c names a file that does not exist, and d shows that a folder
  // is as good as a program.
  cache.splitTunnelRules = {
      {"a", browser, "browser", SplitTunnelMode::Direct, true},
      {"b", browser, "browser", SplitTunnelMode::ThroughVpn, false},
      {"c", platform::path_to_utf8(sys.temp / "missing.exe"), "missing",
       SplitTunnelMode::ThroughVpn, true},
      {"d", folder, "folder", SplitTunnelMode::ThroughVpn, true},
  };
  AppState state(cache);
  auto plan = plan_connect(sys.ctx(), state);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->transport, Transport::Xray);
  EXPECT_EQ(plan->tunnel_mode, TunnelMode::Split);
  EXPECT_EQ(plan->config, testing::xray_config());
  EXPECT_EQ(plan->node_label, "Amsterdam 1");
  std::vector<std::string> ids;
  for (const auto& r : plan->rules) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
  // The refresh added the defaults (which do not exist here) and the state was saved connecting.
  EXPECT_EQ(saved(sys).connectionStatus, ConnectionStatus::Connecting);
  // The four rules above and four defaults. Filtering affects the plan alone; the rules that do
  // not apply stay in the saved state.
  EXPECT_EQ(saved(sys).splitTunnelRules.size(), 8u);
  // The client's own program is refused although the file exists and the rule is enabled.
  EXPECT_FALSE(split_rule_applicable({"s", own, "x", SplitTunnelMode::ThroughVpn, true}));
}

TEST(ConnectPlan, RefusalsChangeNothing) {
  {
    FakeSystem sys;
    ClientCache cache = testing::sample_cache();
    cache.vpnConfig = testing::xray_config();
    // A configuration is present but nothing says which transport it belongs to, so the plan stops
    // there.
    AppState state(cache);  // automatic selection without a transport
    EXPECT_EQ(plan_connect(sys.ctx(), state),
              fails("MISSING_TRANSPORT", "No transport is selected"));
    EXPECT_FALSE(platform::path_exists(sys.state_file()));
  }
  {
    FakeSystem sys;
    ClientCache cache = testing::sample_cache();
    cache.selectedTransport = {SelectionMode::Manual, Transport::Hysteria2};
    AppState state(cache);
    EXPECT_EQ(plan_connect(sys.ctx(), state), fails("MISSING_CONFIG", "No VPN config is cached"));
    EXPECT_FALSE(platform::path_exists(sys.state_file()));
    // The callback returns a copy of the shared cache, which is how the tests look at the state in
    // memory. Here it must equal the cache it was built from.
    EXPECT_EQ(
        state.locked([](ClientCache& c) -> std::expected<ClientCache, AppError> { return c; }),
        cache);
  }
  {
    FakeSystem sys;
    // A plain file takes the place of the directory that the state is saved under, so creating
    // that directory fails.
    sys.touch(sys.temp / "roaming");
    ClientCache cache = testing::sample_cache();
    cache.selectedTransport = {SelectionMode::Manual, Transport::Hysteria2};
    // An empty object is enough to get past the check for a configuration; the failure then comes
    // from saving.
    cache.vpnConfig = json::Value::object();
    AppState state(cache);
    EXPECT_EQ(testing::code_of(plan_connect(sys.ctx(), state)), "STATE_DIR_FAILED");
    auto after =
        state.locked([](ClientCache& c) -> std::expected<ClientCache, AppError> { return c; });
    EXPECT_EQ(after->connectionStatus, ConnectionStatus::Connecting);  // stays in memory
    // The defaults were added before the save was tried and, like the status, they are not rolled
    // back.
    EXPECT_EQ(after->splitTunnelRules.size(), 4u);
  }
}

// The order of preference is the selected node, the configuration's node by displayName and then
// name, and last the server by name, host and address.
TEST(ConnectPlan, NodeLabels) {
  auto label = [](std::optional<std::string> node, std::optional<json::Value> config) {
    ClientCache c = testing::sample_cache();
    c.selectedNode = {SelectionMode::Auto, std::move(node)};
    c.vpnConfig = std::move(config);
    return connected_node_label(c);
  };
  const json::Value named = {{"node", {{"displayName", "  Paris  "}, {"name", "p1"}}},
                             {"server", {{"host", "h"}}}};
  EXPECT_EQ(label("Chosen", named), "Chosen");
  // An empty selection counts as none, and the name found instead is trimmed.
  EXPECT_EQ(label("", named), "Paris");
  // A blank displayName is passed over in favour of name.
  EXPECT_EQ(label(std::nullopt, json::Value{{"node", {{"displayName", " "}, {"name", "n"}}}}), "n");
  // A name that is not text is skipped, not converted.
  EXPECT_EQ(label(std::nullopt, json::Value{{"server", {{"name", 5}, {"host", "only.host"}}}}),
            "only.host");
  EXPECT_EQ(label(std::nullopt, json::Value{{"server", {{"address", "1.2.3.4"}}}}), "1.2.3.4");
  // A server that is not an object gives no label and no error.
  EXPECT_EQ(label(std::nullopt, json::Value{{"server", "x"}}), std::nullopt);
  EXPECT_EQ(label(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ConnectPlan, SplitRuleOperationsEndWithTheRefresh) {
  FakeSystem sys;
  AppState state(testing::sample_cache());
  auto ctx = sys.ctx();
  auto listed = list_split_rules_in_state(ctx, state);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_TRUE(platform::path_exists(sys.state_file()));  // the defaults were a change
  // The file is removed so that its presence after the next call tells whether that call saved.
  std::filesystem::remove(sys.state_file());
  EXPECT_TRUE(list_split_rules_in_state(ctx, state));
  EXPECT_FALSE(platform::path_exists(sys.state_file()));  // no change, no save

  auto added = add_split_rule_in_state(ctx, state, R"(C:\Tools\tool.exe)", SplitTunnelMode::Direct);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->back(),
            (SplitTunnelRule{"00000000-0000-4000-8000-000000000001", R"(C:\Tools\tool.exe)",
                             "tool.exe", SplitTunnelMode::Direct, true}));
  // The same path may be added twice; the second rule gets an id of its own.
  added = add_split_rule_in_state(ctx, state, R"(C:\Tools\tool.exe)", SplitTunnelMode::Direct);
  EXPECT_EQ(added->back().id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(add_split_rule_in_state(ctx, state, "C:\\", SplitTunnelMode::Direct)->back().appName,
            "application.exe");
  // The client's own program never stays in the list.
  auto self = add_split_rule_in_state(ctx, state, R"(C:\Kivo\kivo-vpn-windows-client.exe)",
                                      SplitTunnelMode::ThroughVpn);
  // Four defaults, two rules for the tool and one for "C:\\" make seven. The client's own rule
  // would be the eighth, but the refresh takes it out.
  EXPECT_EQ(self->size(), 7u);

  // The result for "C:\\" was not stored in added, so this is still the second tool rule. It
  // follows four defaults and the first tool rule, hence index 5 below.
  SplitTunnelRule changed = added->back();
  changed.enabled = false;
  auto updated = update_split_rule(ctx, state, changed);
  ASSERT_TRUE(updated);
  EXPECT_FALSE((*updated)[5].enabled);
  SplitTunnelRule unknown = changed;
  unknown.id = "nope";
  std::filesystem::remove(sys.state_file());
  // An unknown id is an error for an update and nothing is saved.
  EXPECT_EQ(update_split_rule(ctx, state, unknown),
            fails("RULE_NOT_FOUND", "Split tunnel rule was not found"));
  EXPECT_FALSE(platform::path_exists(sys.state_file()));

  // Removing a default has no lasting effect; removing nothing still saves.
  auto removed = remove_split_rule_in_state(ctx, state, "telegram");
  ASSERT_TRUE(removed);
  // Seven less one, plus the default that the refresh puts back. It returns at the end of the list
  // and enabled.
  EXPECT_EQ(removed->size(), 7u);
  EXPECT_EQ(removed->back().id, "telegram");
  EXPECT_TRUE(removed->back().enabled);
  std::filesystem::remove(sys.state_file());
  // Unlike the update, removing an unknown id succeeds, and the state is written although the list
  // is unchanged.
  EXPECT_TRUE(remove_split_rule_in_state(ctx, state, "does-not-exist"));
  EXPECT_TRUE(platform::path_exists(sys.state_file()));
}

}  // namespace
}  // namespace kivo::client
