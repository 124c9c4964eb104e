#pragma once
// Bringing the recorded connection state back in line with what really runs.
#include <expected>

#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// Restores a Windows proxy setting that names the local proxy ports unless the legacy proxy
// serves them (keep_system_proxy_own), then asks the tunnel service (and, when it is not
// connected, the legacy proxy) what runs and corrects the cache: "connected" with transport and
// node label, or, when nothing runs, a cached "connected" or "error" becomes "idle". Saves only
// when it changed the state. When the tunnel's state cannot be learned it changes nothing (the
// proxy setting is judged all the same). Only a failed save is an error. Runs with the lock held
// (or alone at start-up).
std::expected<void, AppError> reconcile_connection_state(const TunnelContext& ctx,
                                                         ClientCache& cache);

}  // namespace kivo::client
