#pragma once
// The per-application split-tunnel rules and the application catalogue. Every rule command
// answers the whole rule list after its change.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/commands/command_context.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/app_catalog.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

using SplitRulesResult = std::expected<std::vector<SplitTunnelRule>, AppError>;

SplitRulesResult list_split_tunnel_rules(const CommandContext& ctx, AppState& state);
SplitRulesResult add_split_tunnel_rule(const CommandContext& ctx, AppState& state,
                                       std::string app_path, SplitTunnelMode mode);
// "RULE_NOT_FOUND" when no rule has the id; nothing changes then.
SplitRulesResult update_split_tunnel_rule(const CommandContext& ctx, AppState& state,
                                          SplitTunnelRule rule);
SplitRulesResult remove_split_tunnel_rule(const CommandContext& ctx, AppState& state,
                                          std::string_view rule_id);
// Enumerates windows and the registry without the lock, then merges with the rules under it.
std::expected<std::vector<AppCatalogEntry>, AppError> refresh_app_catalog(const CommandContext& ctx,
                                                                          AppState& state);
SplitRulesResult set_app_catalog_vpn(const CommandContext& ctx, AppState& state,
                                     std::string_view app_path, bool enabled);

}  // namespace kivo::client
