// The state read and the connection choices.
#include "kivo/commands/state_commands.hpp"

#include <utility>

#include "kivo/api/backend_api.hpp"
#include "kivo/tunnel/state_operations.hpp"

namespace kivo::client {

// The commands here forward to one call each and pass its result or error on unchanged. Reading
// the state and making the choices work through the tunnel seams and the shared state, while the
// connection list uses only the HTTP settings.
std::expected<ClientCache, AppError> get_app_state(const CommandContext& ctx, AppState& state) {
  return reconciled_client_cache(ctx.tunnel, state);
}

std::expected<AvailableConnectionsResponse, AppError> list_connections(
    const CommandContext& ctx, const ConnectionFilter& filter) {
  return get_available_connections(ctx.http, filter);
}

std::expected<ClientCache, AppError> select_connection(const CommandContext& ctx, AppState& state,
                                                       TransportSelection transport,
                                                       NodeSelection node) {
  // Transport and node go into a single operation, so the two choices are handed over together and
  // not as separate changes.
  return select_connection_in_state(ctx.tunnel, state, std::move(transport), std::move(node));
}

std::expected<ClientCache, AppError> set_tunnel_mode(const CommandContext& ctx, AppState& state,
                                                     TunnelMode mode) {
  return set_tunnel_mode_in_state(ctx.tunnel, state, mode);
}

}  // namespace kivo::client
