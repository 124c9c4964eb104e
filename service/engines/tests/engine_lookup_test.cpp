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

  platform::set_env("KIVO_XRAY_PATH", platform::path_to_utf8(temp.path() / "nothing.exe"));
  EXPECT_EQ(find_xray_exe(lookup_ctx()), app / "bin" / "xray.exe");
}

TEST_F(EngineLookupTest, OwnFolderPlainBeforeSuffixed) {
  write_text(app / "bin" / "hysteria-x86_64-pc-windows-msvc.exe", "");
  EXPECT_EQ(find(EngineKind::Hysteria), app / "bin" / "hysteria-x86_64-pc-windows-msvc.exe");
  write_text(app / "bin" / "hysteria.exe", "");
  EXPECT_EQ(find(EngineKind::Hysteria), app / "bin" / "hysteria.exe");
}

TEST_F(EngineLookupTest, DevelopmentPathsUnderTheProgramFolderInTheirOrder) {
  auto dev = app / "bin" / kAppSourceFolder / "bin" / "xray" / "xray.exe";
  write_text(dev, "");
  EXPECT_EQ(find_xray_exe(lookup_ctx()), dev);

  auto suffixed = app / "bin" / "bin" / "tuic-x86_64-pc-windows-msvc.exe";
  auto nested = app / "bin" / "bin" / "tuic" / "tuic.exe";
  write_text(suffixed, "");
  EXPECT_EQ(find(EngineKind::Tuic), suffixed);
  write_text(nested, "");
  EXPECT_EQ(find(EngineKind::Tuic), nested);
}

// The attack: an ordinary user plants engines where the old look-up went on to search when the
// real one was missing: in every parent folder of the service (C:\bin\..., C:\client\bin\...),
// plain names in the parents, and the current directory. The service, running as SYSTEM, would
// have started them. Only the program's own folder (and the environment) counts now.
TEST_F(EngineLookupTest, AttackPlantedEnginesOutsideTheProgramFolderAreNeverFound) {
  const auto cwd = temp.path() / "cwd";
  for (const auto& engine : engine_table()) {
    const std::string stem(engine.stem);
    for (const auto& planted :
         {temp.path() / "bin" / stem / engine.program, temp.path() / "bin" / engine.suffixed,
          temp.path() / kAppSourceFolder / "bin" / stem / engine.program,
          app / "bin" / ".." / "bin" / ".." / engine.program, app / engine.program,
          temp.path() / engine.program, cwd / engine.program, cwd / "bin" / stem / engine.program,
          cwd / kAppSourceFolder / "bin" / engine.suffixed}) {
      write_text(planted, "planted");
    }
    auto found = find_engine_exe(lookup_ctx(), engine);
    EXPECT_FALSE(found.has_value()) << (found ? platform::path_to_utf8(*found) : "");
    if (!found) {
      EXPECT_EQ(found.error(), engine.not_found);
    }
  }
}

TEST_F(EngineLookupTest, WithoutAProgramFolderOnlyTheEnvironmentCounts) {
  auto none = ctx();  // the system could not tell where the program lies
  write_text(none.current_dir / "tuic.exe", "");
  EXPECT_EQ(find_engine_exe(none, engine_spec(EngineKind::Tuic)).error(),
            "tuic.exe was not found for product tunnel");
  auto elsewhere = temp.path() / "set-by-admin" / "hysteria.exe";
  write_text(elsewhere, "");
  platform::set_env("KIVO_HYSTERIA_PATH", platform::path_to_utf8(elsewhere));
  EXPECT_EQ(find_engine_exe(none, engine_spec(EngineKind::Hysteria)), elsewhere);
}

}  // namespace
}  // namespace kivo::service
