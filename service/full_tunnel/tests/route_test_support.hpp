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
#include "common/runtime_folder.hpp"
#include "kivo/platform/testing/creation_times.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/recording_runner.hpp"
#include "kivo/platform/tools.hpp"
#include "testing/engine_test_support.hpp"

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
struct Fixture : SeamFakes {
  platform::testing::RecordingRunner runner;
  platform::testing::FakeClock clock;
  NameTools tools;
  TempDir temp;
  std::vector<std::string> looked_up;  // host names given to the resolver
  std::function<std::vector<std::string>(std::string_view)> resolver = [](std::string_view) {
    return std::vector<std::string>{};
  };
  // Xray (kXrayPid) listens on its probe inbound while `port_is_open`; `squatter` beside it.
  static constexpr std::uint32_t kXrayPid = 900;
  bool port_is_open = true;
  std::optional<platform::PortListener> squatter;
  int port_checks = 0;

  std::expected<std::vector<platform::PortListener>, std::string> probe_listeners() {
    ++port_checks;
    std::vector<platform::PortListener> listeners;
    if (port_is_open) listeners.push_back({kXrayPid, "xray.exe"});
    if (squatter) listeners.push_back(*squatter);
    return listeners;
  }

  ServiceContext context() {
    ServiceContext ctx{runner,
                       tools,
                       clock,
                       clock,
                       temp.path() / "runtime",
                       [this](std::uint16_t) { return probe_listeners(); },
                       [](std::uint32_t) { return std::optional<std::string>(); },
                       platform::testing::no_process_started,
                       temp.path() / "program",
                       temp.path() / "cwd",
                       [this](std::string_view host) {
                         looked_up.emplace_back(host);
                         return resolver(host);
                       },
                       route_table(),
                       device,
                       services,
                       shared_redirects(),
                       wfp.opener(),
                       kServicePid};
    std::filesystem::create_directories(ctx.runtime);
    return ctx;
  }
};

}  // namespace kivo::service::testing
