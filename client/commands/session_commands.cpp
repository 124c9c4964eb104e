// Device authentication, the session check and the configuration download.
#include "kivo/commands/session_commands.hpp"

#include "kivo/api/backend_api.hpp"
#include "kivo/commands/partner_attribution_claim.hpp"
#include "kivo/tunnel/client_headers.hpp"
#include "kivo/tunnel/state_operations.hpp"

namespace kivo::client {

HeaderList device_identification_headers(const CommandContext& ctx) {
  return client_platform_headers(windows_os_version(ctx.tunnel));
}

std::expected<AuthResponse, AppError> authenticate_device(const CommandContext& ctx,
                                                          AppState& state) {
  if (auto marked = mark_authenticating(ctx.tunnel, state); !marked) {
    return std::unexpected(marked.error());
  }
  auto snapshot = snapshot_client_cache(state);
  if (!snapshot) return std::unexpected(snapshot.error());
  // A failed call is recorded nowhere: the state stays "authenticating".
  auto answer = post_auth_device(ctx.http, *snapshot, device_identification_headers(ctx));
  if (!answer) return std::unexpected(answer.error());
  if (auto stored = store_auth_response(ctx.tunnel, state, *answer); !stored) {
    return std::unexpected(stored.error());
  }
  // The claim's outcome, a failure included, changes neither the answer nor the state.
  if (answer->ok) (void)claim_partner_attribution(ctx, state);
  return answer;
}

std::expected<AuthResponse, AppError> validate_session(const CommandContext& ctx, AppState& state) {
  auto token = required_session_token(state);
  if (!token) return std::unexpected(token.error());
  auto answer = get_auth_session(ctx.http, *token);
  if (!answer) return std::unexpected(answer.error());
  if (auto stored = store_session_check(ctx.tunnel, state, *answer); !stored) {
    return std::unexpected(stored.error());
  }
  return answer;
}

std::expected<ConfigResponse, AppError> fetch_config(const CommandContext& ctx, AppState& state) {
  auto token = config_token(state);
  if (!token) return std::unexpected(token.error());
  // A failed download keeps the configuration cached earlier usable.
  auto answer = get_vpn_config(ctx.http, *token);
  if (!answer) return std::unexpected(answer.error());
  if (auto stored = store_vpn_config(ctx.tunnel, state, *answer); !stored) {
    return std::unexpected(stored.error());
  }
  return answer;
}

}  // namespace kivo::client
