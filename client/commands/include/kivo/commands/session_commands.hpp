#pragma once
// The session commands: device authentication, the session check and the configuration download.
// Each reads what it needs from the state, releases the lock for the back-end call and stores
// the answer under the lock again; the answer goes back whatever its `ok` says.
#include <expected>

#include "kivo/api/http_client.hpp"
#include "kivo/commands/command_context.hpp"
#include "kivo/model/account.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

// "authenticating" (saved), POST /auth/device from a copy of the state, the answer stored; after
// an accepted answer the pending partner attribution is claimed and its outcome dropped.
std::expected<AuthResponse, AppError> authenticate_device(const CommandContext& ctx,
                                                          AppState& state);
// GET /auth/session with the stored token ("MISSING_TOKEN" "No session token is available");
// the answer stored as a session check.
std::expected<AuthResponse, AppError> validate_session(const CommandContext& ctx, AppState& state);
// GET /config/{token} ("MISSING_TOKEN" "No config token is available"); the answer stored.
std::expected<ConfigResponse, AppError> fetch_config(const CommandContext& ctx, AppState& state);

// The client identification headers of a device authentication, with this computer's Windows
// version.
HeaderList device_identification_headers(const CommandContext& ctx);

}  // namespace kivo::client
