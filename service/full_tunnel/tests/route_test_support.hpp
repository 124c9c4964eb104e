#pragma once
// Shared pieces of the full-tunnel, probe, WFP and Wintun tests: a temporary folder, a tool
// locator that hands out bare names, and a context over the seam fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/recording_runner.hpp"
#include "kivo/platform/tools.hpp"

namespace kivo::service::testing {

// The tool's name as the path, so recorded lines read "route print".
class NameTools final : public platform::ToolLocator {
 public:
  std::filesystem::path locate(std::string_view name) const override {
    return std::filesystem::path(std::string(name));
  }
};

// A build-tree path handed in by CMake. Under Wine the host's root is drive Z:.
inline std::filesystem::path host_path(std::string_view path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') return std::filesystem::path("Z:" + std::string(path));
#endif
  return std::filesystem::path(std::string(path));
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base /
              ("kivo-routes-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + std::to_string(counter++) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xffffff));
      if (std::filesystem::create_directories(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using RunAnswer = std::expected<platform::RunResult, std::string>;

// Answers by the exact call line ("route print 0.0.0.0"), else by the program alone ("powershell"),
// else exit code 0 with no output.
inline void answer(platform::testing::RecordingRunner& runner,
                   std::vector<std::pair<std::string, RunAnswer>> table) {
  runner.on_run([table = std::move(table)](const platform::testing::RecordedCall& call) {
    for (const auto& [key, result] : table) {
      if (key == call.line()) return result;
    }
    for (const auto& [key, result] : table) {
      if (key == call.program) return result;
    }
    return RunAnswer(platform::RunResult{});
  });
}

// A context over the recording runner and the fake clock, with a runtime folder of its own.
struct Fixture {
  platform::testing::RecordingRunner runner;
  platform::testing::FakeClock clock;
  NameTools tools;
  TempDir temp;
  std::vector<std::string> looked_up;  // host names given to the resolver
  std::function<std::vector<std::string>(std::string_view)> resolver = [](std::string_view) {
    return std::vector<std::string>{};
  };
  bool port_is_open = true;
  int port_checks = 0;

  ServiceContext context() {
    ServiceContext ctx{runner,
                       tools,
                       clock,
                       clock,
                       temp.path() / "runtime",
                       [this](std::string_view) {
                         ++port_checks;
                         return port_is_open;
                       },
                       [](std::uint32_t) { return std::optional<std::string>(); },
                       temp.path() / "program",
                       temp.path() / "cwd",
                       [this](std::string_view host) {
                         looked_up.emplace_back(host);
                         return resolver(host);
                       }};
    std::filesystem::create_directories(ctx.runtime);
    return ctx;
  }
};

}  // namespace kivo::service::testing
