// The split-tunnel rule and catalogue commands, each one state operation.
#include "kivo/commands/split_tunnel_commands.hpp"

#include <utility>

#include "kivo/tunnel/connect_plan.hpp"

namespace kivo::client {

// Each command here hands the tunnel seams, the state or both to operations of the tunnel library
// and returns their result or error unchanged. None of them uses the HTTP settings of the context.
// The catalogue refresh is the only one with two steps: collecting the candidates, then merging
// them with the state.
SplitRulesResult list_split_tunnel_rules(const CommandContext& ctx, AppState& state) {
  return list_split_rules_in_state(ctx.tunnel, state);
}

SplitRulesResult add_split_tunnel_rule(const CommandContext& ctx, AppState& state,
                                       std::string app_path, SplitTunnelMode mode) {
  return add_split_rule_in_state(ctx.tunnel, state, std::move(app_path), mode);
}

SplitRulesResult update_split_tunnel_rule(const CommandContext& ctx, AppState& state,
                                          SplitTunnelRule rule) {
  return update_split_rule(ctx.tunnel, state, std::move(rule));
}

SplitRulesResult remove_split_tunnel_rule(const CommandContext& ctx, AppState& state,
                                          std::string_view rule_id) {
  // The id is only a view, so the caller's text must stay alive until the call returns.
  return remove_split_rule_in_state(ctx.tunnel, state, rule_id);
}

std::expected<std::vector<AppCatalogEntry>, AppError> refresh_app_catalog(const CommandContext& ctx,
                                                                          AppState& state) {
  // Windows and the registry are enumerated before the lock is taken; the merge only reads.
  auto candidates = collect_app_catalog_candidates(ctx.tunnel);
  // A failed enumeration returns here, before the state is used at all.
  if (!candidates) return std::unexpected(candidates.error());
  return merge_catalog_into_state(state, std::move(*candidates));
}

SplitRulesResult set_app_catalog_vpn(const CommandContext& ctx, AppState& state,
                                     std::string_view app_path, bool enabled) {
  // The answer is the rule list, not the catalogue; a caller that shows the catalogue gets its
  // entries from refresh_app_catalog.
  return set_app_catalog_rule(ctx.tunnel, state, app_path, enabled);
}

}  // namespace kivo::client
