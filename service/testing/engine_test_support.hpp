#pragma once
// A service context on fakes: recorded tool runs, virtual time, scripted ports and process images,
// and a fresh temporary runtime folder per test.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/common.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/recording_runner.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/tools.hpp"

namespace kivo::service::testing {

using platform::testing::TempDir;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(platform::write_file_atomic(path, text).has_value()) << path;
}

inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

// A spawned process the test keeps hold of after the code under test drops its handle.
class SharedChild final : public platform::ChildProcess {
 public:
  explicit SharedChild(std::shared_ptr<platform::testing::FakeChild> child)
      : child_(std::move(child)) {}
  std::uint32_t pid() const override { return child_->pid(); }
  std::expected<std::optional<platform::ExitStatus>, std::string> try_wait() override {
    return child_->try_wait();
  }
  std::expected<platform::ExitStatus, std::string> wait() override { return child_->wait(); }
  std::expected<void, std::string> kill_tree() override { return child_->kill_tree(); }

 private:
  std::shared_ptr<platform::testing::FakeChild> child_;
};

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    runtime = temp.path() / "runtime";
    std::filesystem::create_directories(runtime);
  }

  ServiceContext ctx() {
    return ServiceContext{
        .runner = runner,
        .tools = tools,
        .sleeper = clock,
        .clock = clock,
        .runtime = runtime,
        .port_open =
            [this](std::string_view address) { return open_ports.contains(std::string(address)); },
        .image_name = [this](std::uint32_t pid) -> std::optional<std::string> {
          auto it = images.find(pid);
          if (it == images.end()) return std::nullopt;
          return it->second;
        },
        .program_dir = std::nullopt,
        .current_dir = temp.path() / "cwd",
    };
  }

  // Every spawn hands out `child`.
  std::shared_ptr<platform::testing::FakeChild> spawn_shared(std::uint32_t pid) {
    auto child = std::make_shared<platform::testing::FakeChild>(pid);
    runner.on_spawn([child](const auto&)
                        -> std::expected<std::unique_ptr<platform::ChildProcess>, std::string> {
      return std::make_unique<SharedChild>(child);
    });
    return child;
  }

  // The tool path the fake tool locator gives for a name.
  std::string tool(std::string_view name) const {
    return platform::path_to_utf8(tools.locate(name));
  }

  TempDir temp;
  std::filesystem::path runtime;
  platform::testing::RecordingRunner runner;
  platform::testing::FakeClock clock;
  platform::DirectoryTools tools{std::filesystem::path("tools")};
  std::set<std::string> open_ports;
  std::map<std::uint32_t, std::string> images;
};

}  // namespace kivo::service::testing
