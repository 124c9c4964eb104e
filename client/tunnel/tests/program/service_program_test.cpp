// The real kivo-tunnel-service program, driven as the client drives it: the service runs in the
// foreground on the POSIX pipe stand-in with stand-in engines and tools first on PATH (as in the
// service's own program tests), and the client's tunnel control talks to it through the real pipe
// client, the real process runner and its own runtime folder. The engines' loopback ports are
// fixed, so ctest runs these one at a time.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "../context_parts.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/fake_known_folders.hpp"
#include "kivo/platform/testing/standin_service.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/tunnel/tunnel.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;

const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string text_of(const std::filesystem::path& path) {
  return platform::read_file(path).value_or("");
}

class ServiceProgram : public ::testing::Test {
 protected:
  ServiceProgram() {
    saved_path_ = platform::get_env_utf8("PATH").value_or("");
    std::filesystem::create_directories(temp / "pipe");
    set("KIVO_PIPE_DIR", temp / "pipe");
    set("XDG_DATA_HOME", temp / "service-local");
    set("KIVO_TUNNEL_SERVICE_PATH", kBuild / "service" / "kivo-tunnel-service");
    platform::testing::use_standin_service(kBuild, temp.path());
    folders.set(platform::KnownFolder::RoamingAppData, temp / "roaming");
    folders.set(platform::KnownFolder::LocalAppData, temp / "local");
  }
  ~ServiceProgram() override {
    if (service_) {
      (void)platform::system_process_runner().run(kBuild / "service" / "kivo-tunnel-service",
                                                  {"disconnect"});
      (void)service_->kill_tree();
      (void)service_->wait();
    }
    platform::set_env("PATH", saved_path_);
  }
  static void set(std::string_view name, const std::filesystem::path& value) {
    platform::set_env(name, platform::path_to_utf8(value));
  }

  // The real system, but the client's own folders in the temporary folder.
  TunnelContext ctx() {
    TunnelContext c = testing::mixed_context(system_tunnel_context(), {.folders = &folders});
    c.program_path = std::nullopt;
    return c;
  }

  void start_service() {
    auto spawned = platform::testing::spawn_standin_service(kBuild, temp.path());
    ASSERT_TRUE(spawned) << spawned.error();
    service_ = std::move(*spawned);
    ASSERT_TRUE(
        eventually([&] { return platform::path_exists(temp / "pipe" / "KivoTunnelService"); }, 60s))
        << text_of(temp / "service-stderr.log");
  }

  void stop_service() {
    ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGTERM), 0);
    auto ended = service_->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success());
    service_.reset();
  }

  std::filesystem::path service_runtime() const {
    return temp / "ProgramData" / "KivoVPN" / "runtime";
  }

  TempDir temp;
  platform::testing::FakeKnownFolders folders;
  std::unique_ptr<platform::ChildProcess> service_;

 private:
  std::string saved_path_;
};

json::Value connection_config() {
  return json::Value{{"server",
                      {{"host", "127.0.0.1"},
                       {"port", 443},
                       {"sni", "example.test"},
                       {"fp", "chrome"},
                       {"realityPublicKey", "cHVibGljLWtleQ"},
                       {"shortId", "0a1b"},
                       {"name", "Loopback 1"}}},
                     {"user", {{"uuid", "11111111-2222-3333-4444-555555555555"}}},
                     {"flow", "xtls-rprx-vision"}};
}

TEST_F(ServiceProgram, TheClientConnectsQueriesAndDisconnectsThroughTheRunningService) {
  start_service();
  const TunnelContext c = ctx();

  // Start-up: a fresh state, reconciled with a service that runs no tunnel.
  auto state = load_state(c);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(snapshot_client_cache(*state)->connectionStatus, ConnectionStatus::Idle);

  ConfigResponse config;
  config.ok = true;
  config.transport = Transport::Xray;
  config.config = connection_config();
  ASSERT_TRUE(store_vpn_config(c, *state, config));
  // Split mode: full mode would route the back end's host, which needs a name resolver here.
  ASSERT_TRUE(set_tunnel_mode_in_state(c, *state, TunnelMode::Split));

  // The connect routine: plan, start, record.
  auto plan = plan_connect(c, *state);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->node_label, "Loopback 1");
  // The default rules name Windows programs, which this machine does not have; the driver policy
  // takes absolute Windows paths only, so the rule it gets is added to the plan by hand.
  EXPECT_TRUE(plan->rules.empty());
  const std::string browser = R"(C:\Apps\browser.exe)";
  plan->rules.push_back({"b", browser, "browser", SplitTunnelMode::ThroughVpn, true});
  const Transport transport = plan->transport;
  const auto label = plan->node_label;
  auto up = start_tunnel(c, std::move(*plan));
  ASSERT_TRUE(up) << up.error().code << ": " << up.error().message
                  << text_of(temp / "service-stderr.log");
  EXPECT_EQ(up->status, ConnectionStatus::Connected);
  ASSERT_TRUE(record_connected(c, *state, up->status, transport, label));
  // The service read the client's request file and keeps its path for a reconnect.
  const auto request_file = temp / "local" / "KivoVPN" / "runtime" / "product-tunnel-request.json";
  EXPECT_NE(text_of(request_file).find(R"("appPath": "C:\\Apps\\browser.exe")"), std::string::npos);
  EXPECT_EQ(text_of(service_runtime() / "product-tunnel-reconnect-request-path.txt"),
            platform::path_to_utf8(request_file));

  auto location = locate_tunnel_service(c);
  ASSERT_TRUE(location);
  EXPECT_EQ(query_product_tunnel_status(c, *location), *up);
  // The periodic state read sees the same.
  auto polled = reconciled_client_cache(c, *state);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->connectionStatus, ConnectionStatus::Connected);
  EXPECT_EQ(polled->connectedNode, "Loopback 1");

  // Disconnect as the command does.
  ASSERT_TRUE(mark_disconnecting(c, *state));
  EXPECT_EQ(run_tunnel_service_command(c, *location, {"disconnect"}),
            (TunnelStatus{ConnectionStatus::Idle, "Kivo product tunnel disconnected"}));
  ASSERT_TRUE(record_tunnel_stopped(c, *state, ConnectionStatus::Idle));
  EXPECT_EQ(query_product_tunnel_status(c, *location)->status, ConnectionStatus::Idle);
  EXPECT_FALSE(platform::path_exists(service_runtime() / "product-xray.pid"));
  // A client that came between two pipe instances took the unavailable way and started the
  // service with (the stand-in) sc.exe: harmless, as the service runs already.
  const std::string sc = text_of(temp / "sc.log");
  EXPECT_TRUE(sc.empty() || sc.starts_with("start|KivoTunnelService\n")) << sc;

  stop_service();
}

TEST_F(ServiceProgram, WithTheServiceStoppedTheClientStartsItThenRunsTheProgramDirectly) {
  const TunnelContext c = ctx();
  auto location = locate_tunnel_service(c);
  ASSERT_TRUE(location);
  ASSERT_EQ(location->service_exe, kBuild / "service" / "kivo-tunnel-service");
  auto status = query_product_tunnel_status(c, *location);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->status, ConnectionStatus::Idle);
  EXPECT_EQ(text_of(temp / "sc.log"), "start|KivoTunnelService\n");
}

}  // namespace
}  // namespace kivo::client
