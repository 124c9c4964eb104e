/*
 * Checks the order in which find_engine_exe and find_xray_exe search for an engine's program. The
 * tests write empty files into a temporary tree and see which place wins: the environment
 * variable, the service's own folder, the development paths in parent folders, or the current
 * directory. Where a test adds a second file, it should outrank the one found before, so the order
 * of the writes matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using testing::write_text;

// An installation tree under the test's folder: <temp>/App/bin is the service's folder and
// <temp>/cwd the current directory. The engines' variables are cleared for each test.
class EngineLookupTest : public testing::EngineFixture {
 protected:
  EngineLookupTest() {
    for (const auto& engine : engine_table()) platform::unset_env(engine.env_var);
    app = temp.path() / "App";
    std::filesystem::create_directories(app / "bin");
    std::filesystem::create_directories(temp.path() / "cwd");
  }
  // The environment belongs to the whole process, so a variable left set here would steer lookups
  // in later tests.
  ~EngineLookupTest() override {
    for (const auto& engine : engine_table()) platform::unset_env(engine.env_var);
  }

  ServiceContext lookup_ctx() {
    auto c = ctx();
    c.program_dir = app / "bin";
    return c;
  }
  std::expected<std::filesystem::path, std::string> find(EngineKind kind) {
    return find_engine_exe(lookup_ctx(), engine_spec(kind));
  }

  std::filesystem::path app;
};

TEST_F(EngineLookupTest, EnvironmentFirstButAMissingFileIsPassedOver) {
  auto elsewhere = temp.path() / "custom" / "my-xray.exe";
  write_text(elsewhere, "");
  write_text(app / "bin" / "xray.exe", "");

  platform::set_env("KIVO_XRAY_PATH", platform::path_to_utf8(elsewhere));
  EXPECT_EQ(find_xray_exe(lookup_ctx()), elsewhere);

  // The variable is still set but names no file, so the search has to go on to the service's
  // folder instead of failing.
  platform::set_env("KIVO_XRAY_PATH", platform::path_to_utf8(temp.path() / "nothing.exe"));
  EXPECT_EQ(find_xray_exe(lookup_ctx()), app / "bin" / "xray.exe");
}

TEST_F(EngineLookupTest, OwnFolderPlainBeforeSuffixed) {
  // The suffixed file stands alone at first, which proves that it is accepted; adding the plain
  // name then shows which of the two is preferred.
  write_text(app / "bin" / "hysteria-x86_64-pc-windows-msvc.exe", "");
  EXPECT_EQ(find(EngineKind::Hysteria), app / "bin" / "hysteria-x86_64-pc-windows-msvc.exe");
  write_text(app / "bin" / "hysteria.exe", "");
  EXPECT_EQ(find(EngineKind::Hysteria), app / "bin" / "hysteria.exe");
}

TEST_F(EngineLookupTest, DevelopmentPathsInParentFolders) {
  auto dev = app / kAppSourceFolder / "bin" / "xray" / "xray.exe";
  write_text(dev, "");
  EXPECT_EQ(find_xray_exe(lookup_ctx()), dev);

  // In one folder the four development paths come in their order.
  auto suffixed = app / "bin" / "bin" / "tuic-x86_64-pc-windows-msvc.exe";
  // The doubled bin is intended: the folder being searched is App/bin, and the development path
  // adds its own bin below it.
  auto nested = app / "bin" / "bin" / "tuic" / "tuic.exe";
  write_text(suffixed, "");
  EXPECT_EQ(find(EngineKind::Tuic), suffixed);
  write_text(nested, "");
  EXPECT_EQ(find(EngineKind::Tuic), nested);
}

TEST_F(EngineLookupTest, PlainNameInAParentOnlyForTransportEngines) {
  // Both programs lie side by side in the parent of the service's folder, so only the kind of
  // engine explains the different results.
  write_text(app / "tuic.exe", "");
  write_text(app / "xray.exe", "");
  EXPECT_EQ(find(EngineKind::Tuic), app / "tuic.exe");
  auto xray = find_xray_exe(lookup_ctx());
  ASSERT_FALSE(xray.has_value());
  EXPECT_EQ(xray.error(), "xray.exe was not found for product tunnel");

  // ... unless that folder is the current directory.
  auto c = lookup_ctx();
  c.current_dir = app;
  EXPECT_EQ(find_xray_exe(c), app / "xray.exe");
}

TEST_F(EngineLookupTest, CurrentDirectoryLastAndNotFoundTexts) {
  auto cwd = temp.path() / "cwd";
  write_text(cwd / "bin" / "hysteria" / "hysteria.exe", "");
  EXPECT_EQ(find(EngineKind::Hysteria), cwd / "bin" / "hysteria" / "hysteria.exe");

  auto none = ctx();  // no program folder, a current directory without engines
  none.current_dir = temp.path() / "empty";
  // The message carries the plain program name, not the suffixed one or a path that was tried.
  EXPECT_EQ(find_engine_exe(none, engine_spec(EngineKind::Tuic)).error(),
            "tuic.exe was not found for product tunnel");
  EXPECT_EQ(find_engine_exe(none, engine_spec(EngineKind::Hysteria)).error(),
            "hysteria.exe was not found for product tunnel");
}

}  // namespace
}  // namespace kivo::service
