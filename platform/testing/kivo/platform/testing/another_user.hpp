#pragma once
// A folder as another user would have made it, for the attacks on what the service keeps:
// `path` and everything below it given to uid and gid 65534 (nobody). Only root can do that: on
// POSIX this process, under Wine the host beneath it. Wine shows a file of another host user as
// owned by ANONYMOUS LOGON (S-1-5-7), an account the service trusts no more than any other user;
// Wine keeps no owner that a program sets itself, so nothing else makes such a folder there.
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "kivo/platform/testing/wine.hpp"
#else
#include <unistd.h>
#endif

namespace kivo::platform::testing {

// False when it could not be done here: not root, or a Windows build outside Wine.
inline bool give_to_another_user(const std::filesystem::path& path) {
  std::error_code ec;
#ifdef _WIN32
  const std::string target = unix_path(path);
  if (target.empty()) return false;
  const auto marks = std::filesystem::temp_directory_path() /
                     ("kivo-another-user-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(marks, ec);
  std::filesystem::create_directories(marks, ec);
  const auto given = marks / "given", refused = marks / "refused";
  if (!host_shell("if [ $(id -u) = 0 ] && chown -R 65534:65534 '" + target + "'; then touch '" +
                  unix_path(given) + "'; else touch '" + unix_path(refused) + "'; fi")) {
    return false;
  }
  // Wine gives no handle of a host process to wait on: its marks are waited for instead.
  for (int i = 0; i < 400 && !std::filesystem::exists(given) &&
                  !std::filesystem::exists(refused);
       ++i) {
    Sleep(25);
  }
  const bool done = std::filesystem::exists(given);
  std::filesystem::remove_all(marks, ec);
  return done;
#else
  if (::geteuid() != 0) return false;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), 65534, 65534) != 0) return false;
  }
  return !ec && ::lchown(path.c_str(), 65534, 65534) == 0;
#endif
}

}  // namespace kivo::platform::testing
