#pragma once
// AppState: the one shared, mutex-guarded ClientCache of the running client.
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"

namespace kivo::client {

// "LOCK_POISONED" "Application state is unavailable".
AppError lock_poisoned_error();

// A shared handle: copies refer to the same state. The lock is not re-entrant; no state operation
// takes it twice.
class AppState {
 public:
  explicit AppState(ClientCache cache) : block_(std::make_shared<Block>(std::move(cache))) {}

  // Runs `work` on the cache with the lock held. `work` returns std::expected<T, AppError>. A
  // poisoned state fails at once with "LOCK_POISONED" and does not run `work`. When `work` ends by
  // an exception, the state is poisoned for good and this call fails with "LOCK_POISONED" too:
  // nothing is thrown out of a state operation.
  template <class Work>
  auto locked(Work&& work) -> std::invoke_result_t<Work, ClientCache&> {
    std::lock_guard lock(block_->mutex);
    if (block_->poisoned) return std::unexpected(lock_poisoned_error());
    try {
      return std::forward<Work>(work)(block_->cache);
    } catch (...) {
      block_->poisoned = true;
      return std::unexpected(lock_poisoned_error());
    }
  }

  bool poisoned() const {
    std::lock_guard lock(block_->mutex);
    return block_->poisoned;
  }

 private:
  struct Block {
    explicit Block(ClientCache c) : cache(std::move(c)) {}
    mutable std::mutex mutex;
    bool poisoned = false;
    ClientCache cache;
  };
  std::shared_ptr<Block> block_;
};

}  // namespace kivo::client
