// The small facilities: tools, known folders and the real clock.
#include <gtest/gtest.h>

#include <chrono>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/tools.hpp"

namespace kivo::platform {
namespace {

#ifdef _WIN32
// A bare name gains ".exe" ("route" becomes route.exe), and powershell resolves to its own
// subfolder of System32 rather than to System32 itself. The results for route and powershell are
// lower-cased before comparing, because the folder's spelling may differ between systems.
TEST(Tools, FullPathsUnderSystem32) {
  const std::string sc = path_to_utf8(system_tools().locate("sc.exe"));
  const std::string route = path_to_utf8(system_tools().locate("route"));
  const std::string ps = path_to_utf8(system_tools().locate("powershell"));
  const std::string dll = path_to_utf8(system_tools().locate("RUNDLL32.EXE"));
  EXPECT_TRUE(windows_path_equal(windows_file_name(sc), "sc.exe")) << sc;
  EXPECT_TRUE(ascii_lower(route).ends_with("\\system32\\route.exe")) << route;
  EXPECT_TRUE(ascii_lower(ps).ends_with("\\system32\\windowspowershell\\v1.0\\powershell.exe"))
      << ps;
  // Compared without folding case: the name comes back spelled as the caller gave it.
  EXPECT_TRUE(dll.ends_with("\\RUNDLL32.EXE")) << dll;
  EXPECT_TRUE(std::filesystem::path(system_tools().locate("sc.exe")).is_absolute());
  EXPECT_TRUE(path_exists(system_tools().locate("cmd")));
}
#else
TEST(Tools, FirstExecutableOnPath) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::create_directories(dir / "a"));
  ASSERT_TRUE(platform::create_directories(dir / "b"));
  // This file comes first on the search path but is never given the execute permission, so the
  // look-up has to pass over it and go on to folder b.
  ASSERT_TRUE(write_file_atomic(dir / "a" / "route", "not executable"));
  ASSERT_TRUE(write_file_atomic(dir / "b" / "route", "#!/bin/sh\n"));
  std::filesystem::permissions(dir / "b" / "route", std::filesystem::perms::owner_all);
  const auto old_path = get_env_utf8("PATH");
  // PATH belongs to the whole process. It is narrowed to the two temporary folders so that a route
  // tool installed on the machine cannot be found instead.
  ASSERT_TRUE(set_env("PATH", path_to_utf8(dir / "a") + ":" + path_to_utf8(dir / "b")));
  EXPECT_EQ(system_tools().locate("route"), dir / "b" / "route");
  EXPECT_EQ(system_tools().locate("sc.exe"), "sc.exe");  // not found: the bare name
  if (old_path) set_env("PATH", *old_path);
}
#endif

TEST(KnownFolders, BothFoldersAreAbsolute) {
  for (const auto folder : {KnownFolder::RoamingAppData, KnownFolder::LocalAppData}) {
    auto path = known_folder(folder);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(path);
    EXPECT_FALSE(path->empty());
    EXPECT_TRUE(path->is_absolute()) << path_to_utf8(*path);
  }
  EXPECT_NE(known_folder(KnownFolder::RoamingAppData), known_folder(KnownFolder::LocalAppData));
}

#ifndef _WIN32
TEST(KnownFolders, XdgFoldersWinWhenAbsolute) {
  const auto old_config = get_env_utf8("XDG_CONFIG_HOME");
  const auto old_home = get_env_utf8("HOME");
  ASSERT_TRUE(set_env("XDG_CONFIG_HOME", "/tmp/xdg-config"));
  EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), std::filesystem::path("/tmp/xdg-config"));
  // A relative value counts as not set, so the folder falls back to .config under HOME.
  ASSERT_TRUE(set_env("XDG_CONFIG_HOME", "relative/ignored"));
  ASSERT_TRUE(set_env("HOME", "/home/someone"));
  EXPECT_EQ(known_folder(KnownFolder::RoamingAppData),
            std::filesystem::path("/home/someone/.config"));
  // Unset first, so that a variable that was absent before the test is absent again; an earlier
  // value is then put back.
  unset_env("XDG_CONFIG_HOME");
  if (old_config) set_env("XDG_CONFIG_HOME", *old_config);
  if (old_home) set_env("HOME", *old_home);
}
#endif

TEST(Clock, RealClockIsNearTheSystemTime) {
  const std::int64_t now = system_clock().unix_millis();
  // The bound is in milliseconds: a clock that returned seconds would give a number about a
  // thousand times smaller and fail here.
  EXPECT_GT(now, 1'600'000'000'000);
  const auto before = system_clock().steady_now();
  system_sleeper().sleep_for(std::chrono::milliseconds(5));
  // Only a lower bound is checked, because a sleep may overrun by any amount on a busy machine.
  EXPECT_GE(system_clock().steady_now() - before, std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace kivo::platform
