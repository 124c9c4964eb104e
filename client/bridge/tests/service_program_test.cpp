// kivo-client-bridge with the real kivo-tunnel-service behind its pipe (Linux build): the service
// runs in the foreground on the POSIX pipe stand-in with the stand-in engines and Windows tools
// first on PATH, as in the service's own program tests, and the back end is the sandbox. The
// engines' loopback ports are fixed, so ctest runs this alone.
#include <signal.h>

#include "bridge_harness.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/platform/testing/standin_service.hpp"

namespace kivo::client::testing {
namespace {

using namespace std::chrono_literals;

class WithService : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    saved_path_ = platform::get_env_utf8("PATH").value_or("");
    saved_dir_ = std::filesystem::current_path();
    set("KIVO_TUNNEL_SERVICE_PATH", kBuild / "service" / "kivo-tunnel-service");
    platform::testing::use_standin_service(kBuild, temp.path());
    // A split rule is sent only when its program exists, and the split driver takes absolute
    // Windows paths only: "C:/Apps/browser.exe" is both when the bridge runs in this folder.
    std::filesystem::create_directories(temp / "C:" / "Apps");
    ASSERT_TRUE(platform::write_file_atomic(temp / "C:" / "Apps" / "browser.exe", ""));
    std::filesystem::current_path(temp.path());

    auto spawned = platform::testing::spawn_standin_service(kBuild, temp.path());
    ASSERT_TRUE(spawned) << spawned.error();
    service_ = std::move(*spawned);
    ASSERT_TRUE(eventually([&] {
      return platform::path_exists(temp / "pipe" / "KivoTunnelService");
    })) << service_log();
  }
  void TearDown() override {
    if (service_) {
      // Whatever a failed test left running goes with a disconnect.
      (void)platform::system_process_runner().run(kBuild / "service" / "kivo-tunnel-service",
                                                  {"disconnect"});
      ::kill(static_cast<pid_t>(service_->pid()), SIGTERM);
      (void)service_->wait();
    }
    std::filesystem::current_path(saved_dir_);
    platform::set_env("PATH", saved_path_);
    for (const char* name : {"ProgramData", "KIVO_TUNNEL_SERVICE_PATH", "KIVO_XRAY_PATH"}) {
      platform::unset_env(name);
    }
  }

  std::string service_log() const {
    return platform::read_file(temp / "service-stderr.log").value_or("");
  }
  std::filesystem::path service_runtime() const {
    return temp / "ProgramData" / "KivoVPN" / "runtime";
  }
  static TunnelStatus status_of(std::string_view answer) {
    auto status = parse_tunnel_status(answer);
    EXPECT_TRUE(status) << answer;
    return status.value_or(TunnelStatus{ConnectionStatus::Error, "unreadable"});
  }

  std::unique_ptr<platform::ChildProcess> service_;

 private:
  std::string saved_path_;
  std::filesystem::path saved_dir_;
};

TEST_F(WithService, ConnectStatusAndDisconnectGoThroughTheServicesPipe) {
  started_state();
  EXPECT_EQ(parse(run_one("authenticate_device")).at("token"), "sess-s");
  const BridgeResult prepared = run({
      call(1, "fetch_config"),
      call(2, "set_tunnel_mode", {{"tunnelMode", "split"}}),
      call(3, "add_split_tunnel_rule",
           {{"appPath", "C:/Apps/browser.exe"}, {"mode", "throughVpn"}}),
  });
  EXPECT_TRUE(parse(prepared.outcome(1)).at("ok").get<bool>());

  const TunnelStatus up = status_of(run_one("connect_tunnel"));
  ASSERT_EQ(up.status, ConnectionStatus::Connected) << up.message.value_or("") << service_log();
  ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Connected);
  EXPECT_EQ(stored.connectedTransport, Transport::Xray);
  EXPECT_EQ(stored.connectedNode, "Loopback 1");
  EXPECT_EQ(stored.lastError, std::nullopt);
  // The service read the client's request file, with the one rule whose program exists.
  const auto request_file = runtime() / "product-tunnel-request.json";
  const json::Value request = parse(platform::read_file(request_file).value_or(""));
  EXPECT_EQ(request.at("tunnelMode"), "split");
  ASSERT_EQ(request.at("splitTunnelPolicy").at("rules").size(), 1u);
  EXPECT_EQ(request.at("splitTunnelPolicy").at("rules")[0].at("appPath"), "C:/Apps/browser.exe");
  EXPECT_EQ(platform::read_file(service_runtime() / "product-tunnel-reconnect-request-path.txt"),
            platform::path_to_utf8(request_file));

  // The status as the service reports it, and the poll agrees.
  const BridgeResult polled = run({call(1, "get_tunnel_status"), call(2, "get_app_state")});
  EXPECT_EQ(status_of(polled.outcome(1)), up);
  EXPECT_EQ(cache_of(polled.outcome(2)), stored);

  // Connected in split mode: the policy can be sent again, as a new connect.
  EXPECT_EQ(status_of(run_one("reapply_split_tunnel_policy")).status, ConnectionStatus::Connected);

  // The service's disconnect, then the legacy proxy's stop (xray.exe is found, nothing ran).
  EXPECT_EQ(run_one("disconnect_tunnel"), R"({"status":"idle","message":"Xray stopped"})");
  stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Idle);
  EXPECT_EQ(stored.connectedTransport, std::nullopt);
  EXPECT_EQ(stored.connectedNode, std::nullopt);
  EXPECT_EQ(run_one("get_tunnel_status"), R"({"status":"idle","message":"Xray is not running"})");
  EXPECT_FALSE(platform::path_exists(service_runtime() / "product-xray.pid"));
}

TEST_F(WithService, AServiceRefusalBecomesTheConnectsErrorAndIsRecorded) {
  // Split mode without any rule the service could enforce: the service answers "error".
  ClientCache seeded = started_state();
  seeded.vpnConfig =
      json::Value{{"server", {{"host", "127.0.0.1"}, {"port", 443}}}, {"user", {{"uuid", "u"}}}};
  seeded.vpnConfigTransport = Transport::Xray;
  seeded.tunnelMode = TunnelMode::Split;
  seed(seeded);
  const std::string answer = run_one("connect_tunnel");
  ASSERT_TRUE(answer.starts_with("err:")) << answer;
  const json::Value error = parse(answer.substr(4));
  EXPECT_EQ(error.at("code"), "PRODUCT_TUNNEL_SERVICE_ERROR");
  EXPECT_NE(error.at("message").get<std::string>().find("SPLIT_REDIRECT_EMPTY_POLICY"),
            std::string::npos)
      << answer;
  const ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Error);
  EXPECT_EQ(stored.lastError, error.at("message").get<std::string>());
}

}  // namespace
}  // namespace kivo::client::testing
