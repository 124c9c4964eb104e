// The engine operations against real processes: the stand-in engines (testing/standin-engine) and
// the stand-in tasklist and taskkill (testing/standin-process-tools), on both builds. The engines
// listen on free ports the fixture picks in place of the product's fixed ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/file_access.hpp"
#include "kivo/platform/testing/port_squatter.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/testing/wine.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using json::Value;

const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

// The stand-in tools by the names the service asks for.
class StandinTools final : public platform::ToolLocator {
 public:
  std::filesystem::path locate(std::string_view name) const override {
    std::string file(name);
#ifdef _WIN32
    if (file.find('.') == std::string::npos) file += ".exe";
#endif
    return kBuild / "standin-tools" / file;
  }
};

std::filesystem::path standin(std::string_view engine) {
  return kBuild / "standins" / (std::string(engine) + ".exe");
}

class EngineProcessesTest : public ::testing::Test {
 protected:
  EngineProcessesTest() {
    for (const auto& engine : engine_table()) platform::unset_env(engine.env_var);
    for (const char* steer : {"KIVO_STANDIN_XRAY", "KIVO_STANDIN_TUIC", "KIVO_STANDIN_HYSTERIA"}) {
      platform::unset_env(steer);
    }
    platform::set_env("KIVO_STANDIN_LIFETIME", "60");
    // The stand-in tasklist and taskkill see this test's processes alone.
    platform::set_env("KIVO_STANDIN_RUN", platform::path_to_utf8(temp.path()));
    platform::set_env("KIVO_TUIC_PATH", platform::path_to_utf8(standin("tuic")));
    platform::set_env("KIVO_HYSTERIA_PATH", platform::path_to_utf8(standin("hysteria")));
    runtime = temp / "runtime";
    std::filesystem::create_directories(runtime);
  }
  ~EngineProcessesTest() override {
    // Whatever a failed test left running is ended through its pid file.
    (void)stop_engines(real(), open_runtime_dir(runtime));
  }

  // Real processes, tools and sockets; real pauses, or virtual ones where a test only needs the
  // number of polls.
  ServiceContext context(platform::Sleeper& sleeper) {
    return ServiceContext{
        .runner = platform::system_process_runner(),
        .tools = tools,
        .sleeper = sleeper,
        .clock = platform::system_clock(),
        .runtime = runtime,
        .port_listeners = [this](std::uint16_t port) { return listeners(port); },
        .image_name = platform::process_image_name,
        .process_started = platform::process_creation_time,
        .program_dir = std::nullopt,
        .current_dir = temp.path(),
        .resolve_host = [](std::string_view) { return std::vector<std::string>{}; },
        .ipv4_routes = seams.route_table(),
        .split_device = seams.device,
        .services = seams.services,
        .redirects = testing::shared_redirects(),
        .open_filter_engine = seams.wfp.opener(),
        .service_pid = testing::SeamFakes::kServicePid,
        .engine_ports = ports,
    };
  }
  // The system's listener table. Wine names the owner of no socket (its server holds them all):
  // there a listener without an owner is taken to be the engine whose pid file the start wrote,
  // and the attacks, which turn on the owner, run on the POSIX build only.
  std::expected<std::vector<platform::PortListener>, std::string> listeners(std::uint16_t port) {
    auto found = platform::loopback_port_listeners(port);
    if (on_listeners) on_listeners(port);
    if (!found || !platform::testing::running_under_wine()) return found;
    const char* pid_file = port == ports.tuic       ? "product-tuic.pid"
                           : port == ports.hysteria ? "product-hysteria.pid"
                                                    : "product-xray.pid";
    auto pid = parse_pid(platform::read_file(runtime / pid_file).value_or(""));
    for (auto& l : *found) {
      if (!l.pid && pid) l.pid = *pid;
    }
    return found;
  }

  ServiceContext real() { return context(platform::system_sleeper()); }
  ServiceContext virtual_time() { return context(clock); }

  ProductTunnelRequest request(std::string transport) {
    return ProductTunnelRequest{"full", std::move(transport),
                                Value::parse(R"({"server":{"host":"127.0.0.1","port":1}})"),
                                Value::object()};
  }

  std::uint32_t pid_in(std::string_view pid_file) {
    auto text = platform::read_file(runtime / pid_file);
    EXPECT_TRUE(text.has_value()) << pid_file;
    auto pid = parse_pid(text.value_or(""));
    return pid.value_or(0);
  }

  std::unique_ptr<platform::ChildProcess> start_xray() {
    auto config = build_xray_tun_config(request("XRAY"), runtime, "KivoVPN-1", ports);
    EXPECT_TRUE(write_xray_tun_config(testing::judged(real()), config).has_value());
    const auto& xray = engine_spec(EngineKind::Xray);
    auto process = start_engine(real(), testing::judged(real()), standin("xray"),
                                engine_arguments(EngineKind::Xray, runtime / xray.config_file),
                                xray.stdout_log, xray.stderr_log, "Xray TUN", {}, kXrayOwnLogs);
    EXPECT_TRUE(process.has_value()) << process.error();
    return process ? std::move(*process) : nullptr;
  }

  // Runs after each look at the listener table, for attacks timed against the start.
  std::function<void(std::uint16_t port)> on_listeners;
  platform::testing::TempDir temp;
  testing::SeamFakes seams;
  std::filesystem::path runtime;
  StandinTools tools;
  platform::testing::FakeClock clock;
  const EnginePorts ports = testing::free_engine_ports();
  const std::string tuic_port = "127.0.0.1:" + std::to_string(ports.tuic);
  const std::string hysteria_port = "127.0.0.1:" + std::to_string(ports.hysteria);
};

TEST_F(EngineProcessesTest, TuicStartsOpensItsPortAndStopsAsATree) {
  ASSERT_TRUE(start_transport_engine(real(), testing::judged(real()), request("TUIC")).has_value());
  std::uint32_t pid = pid_in("product-tuic.pid");
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(process_is_running(real(), pid));
  const auto folder = open_runtime_dir(runtime);
  ASSERT_TRUE(folder) << folder.error();
  const auto& tuic = engine_spec(EngineKind::Tuic);
  EXPECT_TRUE(engine_process_matches(real(), tuic, pid, read_engine_start(*folder, tuic)));
  EXPECT_TRUE(tcp_port_open(tuic_port));
  auto out = platform::read_file(runtime / "product-tuic-stdout.log").value_or("");
  EXPECT_THAT(out, ::testing::HasSubstr("tuic stand-in started with"));

  ASSERT_TRUE(stop_engines(real(), open_runtime_dir(runtime)).has_value());
  EXPECT_FALSE(process_is_running(real(), pid));
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-tuic.pid"));
  EXPECT_FALSE(tcp_port_open(tuic_port));
}

TEST_F(EngineProcessesTest, EngineThatExitsEarlyReportsStatusAndLogTail) {
  platform::set_env("KIVO_STANDIN_HYSTERIA", "exit=3");
  auto hysteria = start_transport_engine(real(), testing::judged(real()), request("HYSTERIA2"));
  ASSERT_FALSE(hysteria.has_value());
  EXPECT_EQ(hysteria.error(), "Hysteria2 engine exited before opening local SOCKS port " +
                                  hysteria_port +
                                  ": exit code: 3: hysteria stand-in failing on purpose");

  platform::set_env("KIVO_STANDIN_TUIC", "quiet-exit=7");
  auto tuic = start_transport_engine(real(), testing::judged(real()), request("TUIC"));
  ASSERT_FALSE(tuic.has_value());
  EXPECT_EQ(tuic.error(),
            "TUIC engine exited before opening local SOCKS port " + tuic_port + ": exit code: 7");
}

TEST_F(EngineProcessesTest, EngineThatNeverOpensItsPort) {
  platform::set_env("KIVO_STANDIN_TUIC", "no-listen");
  auto started = start_transport_engine(virtual_time(), testing::judged(real()), request("TUIC"));
  ASSERT_FALSE(started.has_value()) << "something else listens on " << tuic_port;
  EXPECT_EQ(started.error(), "TUIC engine did not open local SOCKS port " + tuic_port);
  EXPECT_EQ(clock.sleeps().size(), 60u);
  std::uint32_t pid = pid_in("product-tuic.pid");
  EXPECT_TRUE(process_is_running(real(), pid));  // left for the next stop
  ASSERT_TRUE(stop_engines(real(), open_runtime_dir(runtime)).has_value());
  EXPECT_FALSE(process_is_running(real(), pid));
}

TEST_F(EngineProcessesTest, XrayStartupCheck) {
  platform::set_env("KIVO_STANDIN_XRAY", "no-listen");
  auto xray = start_xray();
  ASSERT_TRUE(xray);
  EXPECT_TRUE(check_xray_startup(virtual_time(), *xray).has_value());
  EXPECT_TRUE(xray->kill_tree().has_value());

  platform::set_env("KIVO_STANDIN_XRAY", "exit=5");
  auto failing = start_xray();
  ASSERT_TRUE(failing);
  EXPECT_EQ(
      check_xray_startup(real(), *failing).error(),
      "Xray TUN engine exited during startup: exit code: 5: xray stand-in failing on purpose");
}

TEST_F(EngineProcessesTest, PidFileOfAnotherProgramIsNotActedOn) {
  platform::set_env("KIVO_STANDIN_TUIC", "no-listen");
  const auto& tuic = engine_spec(EngineKind::Tuic);
  ASSERT_TRUE(platform::write_file_atomic(runtime / "other.json", "{}"));
  auto process = start_engine(real(), testing::judged(real()), standin("tuic"),
                              engine_arguments(EngineKind::Tuic, runtime / "other.json"),
                              tuic.stdout_log, tuic.stderr_log, "TUIC");
  ASSERT_TRUE(process.has_value()) << process.error();
  // A stale Xray pid file whose id now belongs to a tuic.exe process, and a TUIC pid file whose
  // engine ended before this tuic.exe was given its id: it was created later than recorded.
  const std::string pid = std::to_string((*process)->pid());
  const auto created = platform::process_creation_time((*process)->pid());
  ASSERT_TRUE(created);
  ASSERT_TRUE(platform::write_file_atomic(runtime / "product-xray.pid", pid));
  ASSERT_TRUE(platform::write_file_atomic(runtime / "product-tuic.pid", pid));
  ASSERT_TRUE(
      platform::write_file_atomic(runtime / "product-tuic.started", std::to_string(*created - 1)));
  ASSERT_TRUE(stop_engines(real(), open_runtime_dir(runtime)).has_value());
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-xray.pid"));
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-tuic.pid"));
  EXPECT_FALSE((*process)->try_wait().value_or(std::nullopt).has_value());  // still running
  EXPECT_TRUE((*process)->kill_tree().has_value());
}

// The attack, with the engines really running: another local user reads what they logged, Xray's
// access log above all. What the engines write themselves (their output, the lines Xray appends to
// the logs its configuration names) keeps every log the service's alone.
TEST_F(EngineProcessesTest, AttackAnotherUserReadsNoLogTheEnginesWrote) {
  ASSERT_TRUE(start_transport_engine(real(), testing::judged(real()), request("TUIC")).has_value());
  auto xray = start_xray();
  ASSERT_TRUE(xray);
  const auto access = runtime / kXrayAccessLog;
  for (int i = 0; i < 200 && platform::read_file(access).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(platform::read_file(access).value_or(""), ::testing::HasSubstr("access log"));
  for (std::string_view log :
       {"product-xray-stdout.log", "product-xray-stderr.log", "product-xray-access.log",
        "product-xray-error.log", "product-tuic-stdout.log", "product-tuic-stderr.log"}) {
    EXPECT_TRUE(platform::testing::only_the_service_may_read(runtime / log));
  }
  EXPECT_TRUE(xray->kill_tree().has_value());
}

// The attack: another user listens on 127.0.0.1:18108 before a TUIC connect. The engine cannot
// bind the port, and a wait that took anyone's listener handed the whole tunnel to that user.
// Under Wine the attacker is a process of the host, which Wine shows without an owner.
TEST_F(EngineProcessesTest, AttackAnotherUsersListenerBeforeTheStartIsNamedAndNothingStarts) {
  platform::testing::PortSquatter squatter(ports.tuic);
  ASSERT_TRUE(squatter.listening());
  auto started = start_transport_engine(real(), testing::judged(real()), request("TUIC"));
  ASSERT_FALSE(started.has_value());
  const std::string holder =
      platform::testing::running_under_wine()
          ? "another process"
          : "process " + std::to_string(squatter.pid()) + " (service_process_tests)";
  EXPECT_EQ(started.error(),
            "TUIC engine could not use local SOCKS port " + tuic_port + ": held by " + holder);
  EXPECT_FALSE(platform::path_exists(runtime / "product-tuic.pid"));
  EXPECT_FALSE(platform::path_exists(runtime / "product-tuic-stdout.log"));
}

#ifndef _WIN32

// The same attacker, listening only once the start has looked: the engine starts, cannot bind,
// and the wait finds the other process on the port. The engine is ended.
TEST_F(EngineProcessesTest, AttackAListenerThatComesAfterTheCheckEndsTheStartedEngine) {
  std::optional<platform::testing::PortSquatter> squatter;
  on_listeners = [&](std::uint16_t port) {
    if (port == ports.hysteria && !squatter) squatter.emplace(port);
  };
  auto started = start_transport_engine(real(), testing::judged(real()), request("HYSTERIA2"));
  ASSERT_TRUE(squatter && squatter->listening());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Hysteria2 engine could not use local SOCKS port " + hysteria_port +
                                 ": held by process " + std::to_string(squatter->pid()) +
                                 " (service_process_tests)");
  const std::uint32_t engine = pid_in("product-hysteria.pid");
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !process_is_running(real(), engine);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
}
#endif

}  // namespace
}  // namespace kivo::service
