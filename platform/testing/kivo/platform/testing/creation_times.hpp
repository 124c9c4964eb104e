#pragma once
// What a faked creation-time look-up answers when it has no time to give: the system's texts for
// an id no process has, and for a process it will not tell of (another user's, on Windows).
#include <cstdint>
#include <expected>

#include "kivo/platform/process.hpp"

namespace kivo::platform::testing {

inline constexpr const char* kNoSuchProcessText = "OpenProcess: The parameter is incorrect.";
inline constexpr const char* kCreationUntoldText = "OpenProcess: Access is denied.";

inline std::unexpected<CreationTimeError> no_such_process() {
  return std::unexpected(
      CreationTimeError{CreationTimeError::Kind::NoSuchProcess, kNoSuchProcessText});
}
inline std::unexpected<CreationTimeError> creation_untold() {
  return std::unexpected(
      CreationTimeError{CreationTimeError::Kind::CannotTell, kCreationUntoldText});
}

// A look-up on a machine where no process runs.
inline std::expected<std::uint64_t, CreationTimeError> no_process_started(std::uint32_t) {
  return no_such_process();
}

}  // namespace kivo::platform::testing
