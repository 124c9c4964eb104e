/*
 * Builds the runtime folder path from the first base that is available, and has the platform layer
 * create that folder or open it as a protected directory.
 */
#include "common/runtime_folder.hpp"

#include <system_error>

#include "kivo/platform/env.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/secure_files.hpp"

namespace kivo::service {

std::filesystem::path runtime_dir() {
  std::filesystem::path base;
  if (auto program_data = platform::get_env_utf8("ProgramData")) {
    base = platform::path_from_utf8(*program_data);
  } else if (auto local = platform::known_folder(platform::KnownFolder::LocalAppData)) {
    base = *local;
  } else {
    // The error_code overload does not throw: on failure the base is empty and the result is the
    // relative path KivoVPN/runtime.
    std::error_code ec;
    base = std::filesystem::current_path(ec);
  }
  return base / "KivoVPN" / "runtime";
}

RuntimeFolder create_runtime_dir(const std::filesystem::path& dir) {
  // KivoVPN and runtime are the service's own folders; the base above them is the system's.
  return platform::create_protected_directories(dir, 2);
}

RuntimeFolder open_runtime_dir(const std::filesystem::path& dir) {
  return platform::open_protected_directory(dir, 2);
}

}  // namespace kivo::service
