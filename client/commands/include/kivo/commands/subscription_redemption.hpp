#pragma once
// Redeeming a subscription code: an account token, the redemption, then a new device
// authentication whose answer brings the subscription fields of the state up to date.
#include <expected>
#include <string_view>

#include "kivo/commands/command_context.hpp"
#include "kivo/model/account.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

// The back end's redemption record once it accepted the normalised code and the repeated device
// authentication was stored. The account token is used for the one call and never stored.
std::expected<RedeemResponse, AppError> redeem_subscription_code(const CommandContext& ctx,
                                                                 AppState& state,
                                                                 std::string_view code);

}  // namespace kivo::client
