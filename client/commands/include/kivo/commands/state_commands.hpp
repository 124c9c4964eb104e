#pragma once
// Reading the client state and making the connection choices.
#include <expected>

#include "kivo/commands/command_context.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/model/command_args.hpp"
#include "kivo/model/connections.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

// The whole state after reconciling it with what runs and refreshing the split rules.
std::expected<ClientCache, AppError> get_app_state(const CommandContext& ctx, AppState& state);
// The back end's connection list for the filter; takes no state.
std::expected<AvailableConnectionsResponse, AppError> list_connections(
    const CommandContext& ctx, const ConnectionFilter& filter);
// Stores both selections and forgets the cached configuration ("DISCONNECT_REQUIRED" while
// connecting, connected or disconnecting).
std::expected<ClientCache, AppError> select_connection(const CommandContext& ctx, AppState& state,
                                                       TransportSelection transport,
                                                       NodeSelection node);
std::expected<ClientCache, AppError> set_tunnel_mode(const CommandContext& ctx, AppState& state,
                                                     TunnelMode mode);

}  // namespace kivo::client
