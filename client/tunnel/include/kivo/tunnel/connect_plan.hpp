#pragma once
// The connect plan (the complete input of one connect) and the split-rule operations. Each state
// operation here takes the AppState lock, ends with the rule refresh of sync_catalog_rules, and
// follows the common rules of the state operations (LOCK_POISONED, save errors).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

struct ConnectPlan {
  json::Value config;                  // a copy of `vpnConfig`
  std::vector<SplitTunnelRule> rules;  // the applicable rules, in stored order, modes kept
  Transport transport = Transport::Xray;
  TunnelMode tunnel_mode = TunnelMode::Full;
  std::optional<std::string> node_label;
};

// Takes the transport (`vpnConfigTransport`, else the selection's; "MISSING_TRANSPORT" "No
// transport is selected") and the configuration ("MISSING_CONFIG" "No VPN config is cached"),
// both refusals changing nothing; then refreshes the rules, marks the state "connecting", saves and
// answers the plan.
std::expected<ConnectPlan, AppError> plan_connect(const TunnelContext& ctx, AppState& state);
// The refreshed rules; saves only when the refresh changed them.
std::expected<std::vector<SplitTunnelRule>, AppError> list_split_rules_in_state(
    const TunnelContext& ctx, AppState& state);
// Appends an enabled rule with a new id, named after the path's file name ("application.exe"
// when it has none), without a duplicate check; refreshes; saves; answers the rules.
std::expected<std::vector<SplitTunnelRule>, AppError> add_split_rule_in_state(
    const TunnelContext& ctx, AppState& state, std::string app_path, SplitTunnelMode mode);
// Replaces the first rule with the same id whole; "RULE_NOT_FOUND" "Split tunnel rule was not
// found" changes nothing. Refreshes; saves; answers the rules.
std::expected<std::vector<SplitTunnelRule>, AppError> update_split_rule(const TunnelContext& ctx,
                                                                        AppState& state,
                                                                        SplitTunnelRule rule);
// Removes every rule with that id (none is no error); refreshes; saves; answers the rules.
std::expected<std::vector<SplitTunnelRule>, AppError> remove_split_rule_in_state(
    const TunnelContext& ctx, AppState& state, std::string_view id);

// Whether a rule is sent to the tunnel service: enabled, not the client itself, and something
// exists at its `appPath`.
bool split_rule_applicable(const SplitTunnelRule& rule);
// The text recorded as `connectedNode`: the selected node's name, else the first non-blank
// string of the configuration's node.displayName, node.name, server.name, server.host and
// server.address, trimmed.
std::optional<std::string> connected_node_label(const ClientCache& cache);
// The trimmed string under config[first][second], when it is one and is not blank.
std::optional<std::string> config_string_at(const json::Value& config, std::string_view first,
                                            std::string_view second);

}  // namespace kivo::client
