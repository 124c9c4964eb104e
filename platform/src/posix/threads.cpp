/*
 * Runs work on a thread nobody joins, and returns the system's error text if the thread cannot
 * start.
 */
#include "kivo/platform/threads.hpp"

#include <system_error>
#include <thread>

namespace kivo::platform {

std::expected<void, std::string> start_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace kivo::platform
