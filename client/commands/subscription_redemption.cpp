// Subscription code redemption.
#include "kivo/commands/subscription_redemption.hpp"

#include <string>
#include <utility>

#include "kivo/api/backend_api.hpp"
#include "kivo/commands/session_commands.hpp"
#include "kivo/text/subscription_code.hpp"
#include "kivo/tunnel/state_operations.hpp"

namespace kivo::client {
namespace {

// The account token of a renewal answer: its token when accepted with one.
std::expected<std::string, AppError> account_token_of(const AuthResponse& renewal) {
  constexpr std::string_view kCode = "ACCOUNT_SESSION_UNAVAILABLE";
  // The refusal is judged before the token, so a refused renewal fails even when it carries one.
  // The message is the first present of `reason`, `error` and the fixed text: with both set,
  // `reason` wins.
  if (!renewal.ok) {
    if (renewal.reason) return std::unexpected(app_error_new(kCode, *renewal.reason));
    if (renewal.error) return std::unexpected(app_error_new(kCode, *renewal.error));
    return std::unexpected(app_error_new(kCode, "The account session is unavailable"));
  }
  if (!renewal.token) {
    return std::unexpected(
        app_error_new(kCode, "The account session response did not contain a token"));
  }
  return *renewal.token;
}

}  // namespace

std::expected<RedeemResponse, AppError> redeem_subscription_code(const CommandContext& ctx,
                                                                 AppState& state,
                                                                 std::string_view code) {
  // This one copy serves both the renewal, which takes its device id, and the later device
  // authentication.
  auto snapshot = snapshot_client_cache(state);
  if (!snapshot) return std::unexpected(snapshot.error());

  auto renewal = renew_account_session(ctx.http, snapshot->deviceId);
  if (!renewal) return std::unexpected(renewal.error());
  auto account_token = account_token_of(*renewal);
  if (!account_token) return std::unexpected(account_token.error());

  auto redeemed = post_redeem_code(ctx.http, *account_token, normalize_subscription_code(code));
  if (!redeemed) return std::unexpected(redeemed.error());
  // The record is moved into the check, so from here on only `accepted` may be read, not
  // `redeemed`.
  auto accepted = check_redeem_response(std::move(*redeemed));
  if (!accepted) return std::unexpected(accepted.error());

  // The code is redeemed from here on; what follows only refreshes the account data.
  auto auth = post_auth_device(ctx.http, *snapshot, device_identification_headers(ctx));
  // An error from this point on does not mean that the code is unused: the back end has already
  // accepted it.
  if (!auth) return std::unexpected(auth.error());
  // The verdict is taken now but returned only after the store, so an answer that fails the check
  // is still recorded in the state. Returning it earlier would skip that. When the store fails as
  // well, its error is the one returned.
  auto verdict = check_post_redemption_auth(*auth);
  if (auto stored = store_auth_response(ctx.tunnel, state, *auth); !stored) {
    return std::unexpected(stored.error());
  }
  if (!verdict) return std::unexpected(verdict.error());
  // The caller gets the redemption record; the new authentication answer reaches it only through
  // the state.
  return accepted;
}

}  // namespace kivo::client
