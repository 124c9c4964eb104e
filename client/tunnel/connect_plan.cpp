// The connect plan and the split-rule operations.
#include "kivo/tunnel/connect_plan.hpp"

#include <algorithm>

#include "internal.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/tunnel/split_rules.hpp"
#include "kivo/tunnel/state_file.hpp"

namespace kivo::client {
namespace {

using RulesResult = std::expected<std::vector<SplitTunnelRule>, AppError>;

// Refreshes the rules and saves (always, or only when the refresh changed them).
RulesResult refresh_save_and_list(const TunnelContext& ctx, ClientCache& cache, bool always_save) {
  // The refresh runs first, whatever `always_save` says, so that its changes are part of what is
  // saved and returned.
  const bool changed = sync_catalog_rules(ctx, cache);
  if (always_save || changed) {
    if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
  }
  return cache.splitTunnelRules;
}

}  // namespace

std::optional<std::string> config_string_at(const json::Value& config, std::string_view first,
                                            std::string_view second) {
  // Each level's type is checked before it is read, so a configuration of another shape gives
  // none. For "node" and "name", `{"node":{"name":" A "}}` gives "A", and `{"node":"A"}` gives
  // none.
  if (!config.is_object()) return std::nullopt;
  auto outer = config.find(first);
  if (outer == config.end() || !outer->is_object()) return std::nullopt;
  auto inner = outer->find(second);
  if (inner == outer->end() || !inner->is_string()) return std::nullopt;
  const std::string_view text = platform::trim(inner->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> connected_node_label(const ClientCache& cache) {
  // This name is tested for empty only and returned as stored; the trimming applies to the
  // configuration texts below.
  if (cache.selectedNode.nodeName && !cache.selectedNode.nodeName->empty()) {
    return cache.selectedNode.nodeName;
  }
  if (!cache.vpnConfig) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"node", "displayName"}, {"node", "name"},      {"server", "name"},
      {"server", "host"},      {"server", "address"},
  };
  // The order of the places is their priority: with both node.name and server.host set, node.name
  // is returned.
  for (const auto& [first, second] : kPlaces) {
    if (auto text = config_string_at(*cache.vpnConfig, first, second)) return text;
  }
  return std::nullopt;
}

bool split_rule_applicable(const SplitTunnelRule& rule) {
  // The disk is asked last, and only for enabled rules of other programs.
  return rule.enabled && is_not_self_entry(rule) &&
         platform::path_exists(platform::path_from_utf8(rule.appPath));
}

std::expected<ConnectPlan, AppError> plan_connect(const TunnelContext& ctx, AppState& state) {
  return state.locked([&](ClientCache& cache) -> std::expected<ConnectPlan, AppError> {
    // The transport stored with the configuration goes before the selected one, which is only the
    // fallback.
    std::optional<Transport> transport = cache.vpnConfigTransport;
    if (!transport) transport = cache.selectedTransport.transport;
    if (!transport) {
      return std::unexpected(detail::error("MISSING_TRANSPORT", "No transport is selected"));
    }
    // Both refusals must stay above the refresh and the status change, or a refused connect would
    // alter the cache.
    if (!cache.vpnConfig) {
      return std::unexpected(detail::error("MISSING_CONFIG", "No VPN config is cached"));
    }
    ConnectPlan plan;
    // The plan holds copies, so the caller can use it after the lock is released.
    plan.config = *cache.vpnConfig;
    plan.transport = *transport;
    plan.tunnel_mode = cache.tunnelMode;
    (void)sync_catalog_rules(ctx, cache);
    // Copied after the refresh, so the plan sees the updated rules. Rules that do not apply now,
    // for instance because the program is gone, are left out of the plan but stay in the cache.
    std::copy_if(cache.splitTunnelRules.begin(), cache.splitTunnelRules.end(),
                 std::back_inserter(plan.rules), split_rule_applicable);
    // Set before the save so that the written state already says "connecting".
    cache.connectionStatus = ConnectionStatus::Connecting;
    if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
    plan.node_label = connected_node_label(cache);
    return plan;
  });
}

RulesResult list_split_rules_in_state(const TunnelContext& ctx, AppState& state) {
  return state.locked(
      [&](ClientCache& cache) -> RulesResult { return refresh_save_and_list(ctx, cache, false); });
}

RulesResult add_split_rule_in_state(const TunnelContext& ctx, AppState& state, std::string app_path,
                                    SplitTunnelMode mode) {
  return state.locked([&](ClientCache& cache) -> RulesResult {
    // The name must be taken before `app_path` is moved into the rule.
    std::string name = platform::windows_path_file_name(app_path).value_or("application.exe");
    cache.splitTunnelRules.push_back(
        SplitTunnelRule{ctx.uuids.new_uuid_v4(), std::move(app_path), std::move(name), mode, true});
    // The new rule has to be saved even when the refresh finds nothing to change, hence the forced
    // save.
    return refresh_save_and_list(ctx, cache, true);
  });
}

RulesResult update_split_rule(const TunnelContext& ctx, AppState& state, SplitTunnelRule rule) {
  return state.locked([&](ClientCache& cache) -> RulesResult {
    // The id inside the given rule is the lookup key, so the replacement keeps the id and the
    // position in the list.
    auto it = std::find_if(cache.splitTunnelRules.begin(), cache.splitTunnelRules.end(),
                           [&](const SplitTunnelRule& r) { return r.id == rule.id; });
    if (it == cache.splitTunnelRules.end()) {
      return std::unexpected(detail::error("RULE_NOT_FOUND", "Split tunnel rule was not found"));
    }
    *it = std::move(rule);
    return refresh_save_and_list(ctx, cache, true);
  });
}

RulesResult remove_split_rule_in_state(const TunnelContext& ctx, AppState& state,
                                       std::string_view id) {
  return state.locked([&](ClientCache& cache) -> RulesResult {
    // An unknown id removes nothing, yet the refresh and the save still take place.
    std::erase_if(cache.splitTunnelRules, [&](const SplitTunnelRule& r) { return r.id == id; });
    return refresh_save_and_list(ctx, cache, true);
  });
}

}  // namespace kivo::client
