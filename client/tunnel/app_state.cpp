/*
 * Builds the error that AppState::locked returns for a poisoned state.
 */
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

AppError lock_poisoned_error() {
  return app_error_new("LOCK_POISONED", "Application state is unavailable");
}

}  // namespace kivo::client
