#pragma once
// The claim of a pending partner attribution: the manifest's token handed to the back end once,
// the manifest deleted only after the back end accepted it.
#include <expected>

#include "kivo/commands/command_context.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

// False when no manifest is pending; true when its token was claimed and the manifest deleted.
// Every failure leaves the manifest where it is. Changes nothing in the state.
std::expected<bool, AppError> claim_partner_attribution(const CommandContext& ctx, AppState& state);
std::expected<bool, AppError> claim_pending_partner_attribution(const CommandContext& ctx,
                                                                AppState& state);

}  // namespace kivo::client
