// The partner attribution claim.
#include "kivo/commands/partner_attribution_claim.hpp"

#include <string>

#include "kivo/api/backend_api.hpp"
#include "kivo/tunnel/partner_attribution.hpp"
#include "kivo/tunnel/state_operations.hpp"

namespace kivo::client {
namespace {

// Accepted only when the answer is an object whose `ok` is the JSON value true.
std::expected<void, AppError> judge_claim_answer(const json::Value& answer) {
  // Only an object is searched, so an array or a bare true falls through to the fixed rejection
  // text. For example {"ok": 1} is refused, because 1 is not a boolean, and {"ok": false,
  // "reason": "expired"} fails with the message "expired".
  if (answer.is_object()) {
    const auto ok = answer.find("ok");
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return {};
    const auto reason = answer.find("reason");
    if (reason != answer.end() && reason->is_string()) {
      return std::unexpected(
          app_error_new("ATTRIBUTION_CLAIM_REJECTED", reason->get_ref<const std::string&>()));
    }
  }
  return std::unexpected(
      app_error_new("ATTRIBUTION_CLAIM_REJECTED", "Partner attribution was rejected"));
}

}  // namespace

std::expected<bool, AppError> claim_partner_attribution(const CommandContext& ctx,
                                                        AppState& state) {
  auto manifest_token = read_partner_attribution_token(ctx.tunnel);
  if (!manifest_token) return std::unexpected(manifest_token.error());
  // The outer result holds a read failure and the inner one the token. With no token the claim
  // ends here, before the state or the back end is touched.
  if (!*manifest_token) return false;

  auto snapshot = snapshot_client_cache(state);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The renewal needs only the device id from the copy of the state, and the account token it
  // yields stays in this function.
  auto renewal = request_account_token(ctx.http, snapshot->deviceId);
  if (!renewal) return std::unexpected(renewal.error());
  // Only the token's presence counts, whatever `ok` says.
  if (!renewal->token) {
    return std::unexpected(
        app_error_new("ACCOUNT_TOKEN_NOT_ISSUED", "Account token was not issued"));
  }
  auto answer = claim_attribution(ctx.http, *renewal->token, **manifest_token);
  if (!answer) return std::unexpected(answer.error());
  if (auto accepted = judge_claim_answer(*answer); !accepted) {
    return std::unexpected(accepted.error());
  }
  // The deletion must come after the verdict: each earlier return leaves the manifest in place, so
  // a later call can try again. An error from the deletion itself is returned although the back
  // end has already accepted the claim.
  if (auto deleted = delete_partner_attribution_manifest(ctx.tunnel); !deleted) {
    return std::unexpected(deleted.error());
  }
  return true;
}

std::expected<bool, AppError> claim_pending_partner_attribution(const CommandContext& ctx,
                                                                AppState& state) {
  return claim_partner_attribution(ctx, state);
}

}  // namespace kivo::client
