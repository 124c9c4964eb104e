// Known folders on POSIX: the XDG base directories, else the usual folders under the home folder.
#include "kivo/platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "kivo/platform/env.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::platform {
namespace {

std::optional<std::filesystem::path> home_folder() {
  if (auto home = get_env_utf8("HOME"); home && !home->empty()) return path_from_utf8(*home);
  std::vector<char> buffer(16 * 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  const bool roaming = folder == KnownFolder::RoamingAppData;
  // Relative XDG values are to be ignored.
  if (auto xdg = get_env_utf8(roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
      xdg && !xdg->empty() && xdg->front() == '/') {
    return path_from_utf8(*xdg);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return roaming ? *home / ".config" : *home / ".local" / "share";
}

}  // namespace kivo::platform
