#pragma once
// The common shape of the state operations: lock, change, save while still holding the lock.
#include <expected>

#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/state_file.hpp"

namespace kivo::client::detail {

// Runs `change` on the cache and saves; a failed save is the result, the change stays in memory.
template <class Change>
std::expected<void, AppError> change_and_save(const TunnelContext& ctx, AppState& state,
                                              Change&& change) {
  return state.locked([&](ClientCache& cache) -> std::expected<void, AppError> {
    change(cache);
    return save_state(ctx, cache);
  });
}

// The same, answering a copy of the state after the change.
template <class Change>
std::expected<ClientCache, AppError> change_save_and_copy(const TunnelContext& ctx, AppState& state,
                                                          Change&& change) {
  return state.locked([&](ClientCache& cache) -> std::expected<ClientCache, AppError> {
    change(cache);
    if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
    return cache;
  });
}

}  // namespace kivo::client::detail
