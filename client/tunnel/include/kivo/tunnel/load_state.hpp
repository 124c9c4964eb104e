#pragma once
// The start-up load of the client state, before the window exists.
#include <expected>

#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// Reads state.json, or, only when it does not exist, makes and saves a fresh state (a new device
// id, automatic choices, "full", "idle", the default rules, catalogMigrated); applies the default
// rules (saving when they changed or catalogMigrated was false); reconciles with the running
// tunnel; and answers the shared AppState. Any failure ends the load; a file that cannot be read
// or parsed is left exactly as it is.
std::expected<AppState, AppError> load_state(const TunnelContext& ctx);

// The fresh state of a first start, before the default rules.
ClientCache fresh_client_cache(const TunnelContext& ctx);

}  // namespace kivo::client
