#pragma once
// A service context on fakes: recorded tool runs, virtual time, scripted listeners, process images,
// resolver and routing table, the split driver's device and service, redirect contexts, the
// filtering engine, and a fresh temporary runtime folder per test.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.hpp"
#include "common/runtime_folder.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/creation_times.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/fake_service_manager.hpp"
#include "kivo/platform/testing/fake_split_device.hpp"
#include "kivo/platform/testing/fake_wfp.hpp"
#include "kivo/platform/testing/free_ports.hpp"
#include "kivo/platform/testing/recording_runner.hpp"
#include "kivo/platform/testing/table_redirect_source.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/tools.hpp"

namespace kivo::service::testing {

// The context's runtime folder, made and judged as a connect does before it starts engines or
// sets up routes.
inline platform::Directory judged(const ServiceContext& ctx) {
  return create_runtime_dir(ctx.runtime).value();
}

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

// Free loopback ports for engines that a test really starts, in place of the product's fixed ones.
inline EnginePorts free_engine_ports() {
  const auto free = platform::testing::free_loopback_ports(4);
  return EnginePorts{
      .split_socks = free[0], .probe = free[1], .tuic = free[2], .hysteria = free[3]};
}

// Connections a test makes to a split listener may be served after the test has ended: the source
// they ask lives as long as the process.
inline platform::testing::TableRedirectSource& shared_redirects() {
  static platform::testing::TableRedirectSource source;
  return source;
}

// The split driver, its service, the filtering engine and the routing table, for any fixture
// that builds a service context.
struct SeamFakes {
  static constexpr std::uint32_t kServicePid = 4242;

  std::function<std::expected<std::vector<platform::Ipv4Route>, std::string>()> route_table() {
    return [this]() -> std::expected<std::vector<platform::Ipv4Route>, std::string> {
      if (!routes) return std::unexpected(std::string("the routing table cannot be read"));
      return *routes;
    };
  }

  // The routing table; none: it cannot be read.
  std::optional<std::vector<platform::Ipv4Route>> routes = std::vector<platform::Ipv4Route>{};
  platform::testing::FakeSplitDevice device;
  platform::testing::FakeServiceManager services;
  platform::testing::FakeWfp wfp;
};

class EngineFixture : public ::testing::Test, public SeamFakes {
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
        .port_listeners = [this](std::uint16_t port)
            -> std::expected<std::vector<platform::PortListener>, std::string> {
          if (!listener_table_error.empty()) return std::unexpected(listener_table_error);
          auto it = listeners.find(port);
          if (it == listeners.end()) return std::vector<platform::PortListener>{};
          return it->second;
        },
        .image_name = [this](std::uint32_t pid) -> std::optional<std::string> {
          auto it = images.find(pid);
          if (it == images.end()) return std::nullopt;
          return it->second;
        },
        .process_started =
            [this](std::uint32_t pid) -> std::expected<std::uint64_t, platform::CreationTimeError> {
          if (times_unknown.contains(pid)) return platform::testing::creation_untold();
          return started_at(pid);
        },
        .program_dir = std::nullopt,
        .current_dir = temp.path() / "cwd",
        .resolve_host =
            [this](std::string_view host) {
              auto it = resolved.find(std::string(host));
              return it == resolved.end() ? std::vector<std::string>{} : it->second;
            },
        .ipv4_routes = route_table(),
        .split_device = device,
        .services = services,
        .redirects = *redirect_source,
        .open_filter_engine = wfp.opener(),
        .service_pid = kServicePid,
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

  // From its start on, every spawned engine (ids from 4000 up, kept in `engines`) listens on the
  // ports listed for its program's file name; engine_ended(id) frees them again.
  void engines_listen(std::map<std::string, std::vector<std::uint16_t>> ports_by_program) {
    runner.on_spawn([this, ports_by_program](const platform::testing::RecordedCall& call)
                        -> std::expected<std::unique_ptr<platform::ChildProcess>, std::string> {
      const std::uint32_t pid = next_engine_pid++;
      const std::string name =
          platform::path_to_utf8(platform::path_from_utf8(call.program).filename());
      if (auto it = ports_by_program.find(name); it != ports_by_program.end()) {
        for (std::uint16_t port : it->second) listeners[port] = {{pid, name}};
      }
      auto child = std::make_shared<platform::testing::FakeChild>(pid);
      engines[pid] = child;
      return std::make_unique<SharedChild>(child);
    });
  }
  void engine_ended(std::uint32_t pid) {
    for (auto& [port, list] : listeners) {
      std::erase_if(list, [pid](const platform::PortListener& l) { return l.pid == pid; });
    }
  }

  // When the process with this id was created: as `started` says, else a time of its own. (Whether
  // a process has the id at all is for `images` to say.)
  std::uint64_t started_at(std::uint32_t pid) const {
    auto it = started.find(pid);
    return it == started.end() ? 1'000'000 + pid : it->second;
  }

  // The pid file of an engine as the service writes it (`text`, else the id in decimal), with
  // the creation time of process `pid` recorded beside it.
  void write_engine_pid(std::string_view stem, std::uint32_t pid, std::string_view text = {}) {
    const std::string prefix = "product-" + std::string(stem);
    write_text(runtime / (prefix + ".pid"), text.empty() ? std::to_string(pid) : text);
    write_text(runtime / (prefix + ".started"), std::to_string(started_at(pid)));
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
  // Who listens on each loopback port; an error text: the table cannot be read.
  std::map<std::uint16_t, std::vector<platform::PortListener>> listeners;
  std::string listener_table_error;
  std::uint32_t next_engine_pid = 4000;
  // The engines engines_listen started, by id.
  std::map<std::uint32_t, std::shared_ptr<platform::testing::FakeChild>> engines;
  // Where the split listener's connections meant to go.
  platform::RedirectContextSource* redirect_source = &shared_redirects();
  // The image name of each running process, and when it was created where that matters.
  std::map<std::uint32_t, std::string> images;
  std::map<std::uint32_t, std::uint64_t> started;
  std::set<std::uint32_t> times_unknown;  // processes whose creation time cannot be had
  std::map<std::string, std::vector<std::string>> resolved;
};

}  // namespace kivo::service::testing
