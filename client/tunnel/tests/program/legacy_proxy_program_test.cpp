// The legacy local proxy with real processes: the stand-in xray.exe listening on the two local
// proxy ports, the tasklist and taskkill stand-ins reading the real process table, and curl.exe,
// reg and RUNDLL32.EXE as scripted stand-ins first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../context_parts.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/fake_known_folders.hpp"
#include "kivo/platform/testing/free_ports.hpp"
#include "kivo/platform/testing/port_squatter.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/tunnel/tunnel.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;

const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

class LegacyProxy : public ::testing::Test {
 protected:
  LegacyProxy() {
    saved_path_ = platform::get_env_utf8("PATH").value_or("");
    set("KIVO_ENABLE_LEGACY_PROXY", "True");
    set("KIVO_XRAY_PATH", platform::path_to_utf8(kBuild / "standins" / "xray.exe"));
    set("KIVO_STANDIN_LIFETIME", "30");
    // The stand-in tasklist and taskkill see this test's processes alone.
    set("KIVO_STANDIN_RUN", platform::path_to_utf8(temp.path()));
    set("KIVO_STANDIN_LOG", platform::path_to_utf8(temp / "tools.log"));
    set("KIVO_STANDIN_SCRIPT", platform::path_to_utf8(temp / "tools.script"));
    set("KIVO_PIPE_DIR", platform::path_to_utf8(temp.path()));  // nobody listens there
    platform::unset_env("KIVO_STANDIN_XRAY");
    platform::unset_env("KIVO_TUNNEL_SERVICE_PATH");
    // The user has no proxy values of their own: the stand-in registry is empty.
    platform::unset_env("KIVO_REGISTRY_FIXTURE");
    platform::write_file_atomic(temp / "tools.script", "");
    set("PATH", platform::path_to_utf8(std::filesystem::path(KIVO_TUNNEL_STANDINS_DIR)) + ":" +
                    platform::path_to_utf8(kBuild / "standin-tools") + ":" +
                    platform::path_to_utf8(kBuild / "testing" / "tools" / "bin") + ":" +
                    saved_path_);
    folders.set(platform::KnownFolder::RoamingAppData, temp / "roaming");
    folders.set(platform::KnownFolder::LocalAppData, temp / "local");
  }
  // Whether the process is gone within 5 s.
  static bool ends(std::uint32_t id) {
    for (int i = 0; i < 100; ++i) {
      if (!platform::process_image_name(id)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return !platform::process_image_name(id);
  }

  ~LegacyProxy() override {
    // Whatever a failed test left running goes.
    (void)stop_xray(ctx(), XrayPaths{{}, runtime()});
    platform::set_env("PATH", saved_path_);
    for (const char* name : {"KIVO_ENABLE_LEGACY_PROXY", "KIVO_XRAY_PATH", "KIVO_STANDIN_LOG",
                             "KIVO_STANDIN_RUN", "KIVO_STANDIN_SCRIPT", "KIVO_PIPE_DIR"}) {
      platform::unset_env(name);
    }
  }
  static void set(std::string_view name, std::string_view value) { platform::set_env(name, value); }

  // The real system, but the client's own folders in the temporary folder.
  TunnelContext ctx() {
    TunnelContext c = testing::mixed_context(system_tunnel_context(), {.folders = &folders});
    c.program_path = std::nullopt;
    c.legacy_http_port = http_port;
    c.legacy_socks_port = socks_port;
    return c;
  }
  std::filesystem::path runtime() const { return temp / "local" / "KivoVPN" / "runtime"; }
  static ConnectPlan plan() {
    ConnectPlan plan;
    plan.transport = Transport::Xray;
    plan.config = json::Value{{"server",
                               {{"host", "127.0.0.1"},
                                {"port", 443},
                                {"sni", "example.test"},
                                {"realityPublicKey", "cHVibGlj"},
                                {"shortId", "0a1b"}}},
                              {"user", {{"uuid", "11111111-2222-4333-8444-555555555555"}}}};
    return plan;
  }

  TempDir temp;
  platform::testing::FakeKnownFolders folders;
  // Free ports in place of the product's fixed ones, which another test run may hold.
  const std::vector<std::uint16_t> ports = platform::testing::free_loopback_ports(2);
  const std::uint16_t http_port = ports[0];
  const std::uint16_t socks_port = ports[1];

 private:
  std::string saved_path_;
};

TEST_F(LegacyProxy, StartsAReachableXrayReportsItAndStopsIt) {
  auto up = start_tunnel(ctx(), plan());
  ASSERT_TRUE(up) << up.error().code << ": " << up.error().message;
  EXPECT_EQ(up->status, ConnectionStatus::Connected);
  const std::string pid = platform::read_file(runtime() / "xray.pid").value_or("");
  EXPECT_EQ(platform::process_image_name(static_cast<std::uint32_t>(std::stoul(pid))), "xray.exe");
  const auto created = platform::process_creation_time(static_cast<std::uint32_t>(std::stoul(pid)));
  ASSERT_TRUE(created);
  EXPECT_EQ(platform::read_file(runtime() / "xray.started").value_or(""),
            pid + " " + std::to_string(*created));
  EXPECT_TRUE(platform::tcp_connect_once({"127.0.0.1", socks_port, false}));
  EXPECT_TRUE(platform::tcp_connect_once({"127.0.0.1", http_port, false}));

  const XrayPaths paths{{}, runtime()};
  EXPECT_EQ(xray_status(ctx(), paths)->status, ConnectionStatus::Connected);
  EXPECT_EQ(stop_xray(ctx(), paths), (TunnelStatus{ConnectionStatus::Idle, "Xray stopped"}));
  EXPECT_FALSE(platform::path_exists(runtime() / "xray.pid"));
  EXPECT_TRUE(ends(static_cast<std::uint32_t>(std::stoul(pid))));
  EXPECT_EQ(xray_status(ctx(), paths),
            (TunnelStatus{ConnectionStatus::Idle, "Xray is not running"}));

  const std::string log = platform::read_file(temp / "tools.log").value_or("");
  EXPECT_NE(
      log.find(
          R"(["curl","--silent","--show-error","--fail","--max-time","8","--socks5-hostname","127.0.0.1:)" +
          std::to_string(socks_port) + "\""),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          R"(["reg","add","HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings","/v","ProxyEnable","/t","REG_DWORD","/d","1","/f"])"),
      std::string::npos)
      << log;
}

// The attack: another user's programs listen on both local proxy ports before the start. The
// port wait took them at once, and the client pointed the user's Windows proxy at them.
TEST_F(LegacyProxy, AttackPortsHeldByAnotherUserAreNamedAndTheProxyIsNotSet) {
  platform::testing::PortSquatter socks(socks_port);
  platform::testing::PortSquatter http(http_port);
  ASSERT_TRUE(socks.listening() && http.listening());
  auto up = start_tunnel(ctx(), plan());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code, "XRAY_SOCKS_UNAVAILABLE");
  EXPECT_EQ(up.error().message, "Xray could not use local SOCKS proxy port 127.0.0.1:" +
                                    std::to_string(socks_port) + ": held by process " +
                                    std::to_string(socks.pid()) + " (client_tunnel_program_tests)");
  EXPECT_FALSE(platform::path_exists(runtime() / "xray.pid"));
  const std::string log = platform::read_file(temp / "tools.log").value_or("");
  EXPECT_EQ(log.find(R"(["reg","add")"), std::string::npos) << log;
}

// The running Xray under a pid file that an older client wrote (no record of its start), then
// under a record of another start, as a process given its id after it ended would be: neither is
// reported nor ended by a status; with its own record it is, and the stop ends it.
TEST_F(LegacyProxy, AnXrayIsTakenOnlyWithItsRecordedStart) {
  auto up = start_tunnel(ctx(), plan());
  ASSERT_TRUE(up) << up.error().code << ": " << up.error().message;
  const std::string pid = platform::read_file(runtime() / "xray.pid").value_or("");
  const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(pid));
  const std::string record = platform::read_file(runtime() / "xray.started").value_or("");
  const XrayPaths paths{{}, runtime()};

  ASSERT_TRUE(platform::remove_file(runtime() / "xray.started"));
  EXPECT_EQ(
      xray_status(ctx(), paths),
      (TunnelStatus{ConnectionStatus::Idle, "Xray pid file records no start time: process " + pid +
                                                " is not taken for the client's Xray"}));
  EXPECT_TRUE(platform::path_exists(runtime() / "xray.pid"));

  const std::uint64_t created = platform::process_creation_time(id).value_or(0);
  ASSERT_TRUE(platform::write_file_atomic(runtime() / "xray.started",
                                          pid + " " + std::to_string(created + 1)));
  EXPECT_EQ(xray_status(ctx(), paths),
            (TunnelStatus{ConnectionStatus::Idle, "Xray is not running"}));
  EXPECT_FALSE(platform::path_exists(runtime() / "xray.pid"));
  EXPECT_EQ(platform::process_image_name(id), "xray.exe");

  ASSERT_TRUE(platform::write_file_atomic(runtime() / "xray.started", record));
  ASSERT_TRUE(platform::write_file_atomic(runtime() / "xray.pid", pid));
  EXPECT_EQ(xray_status(ctx(), paths)->status, ConnectionStatus::Connected);
  EXPECT_EQ(stop_xray(ctx(), paths), (TunnelStatus{ConnectionStatus::Idle, "Xray stopped"}));
  EXPECT_TRUE(ends(id));
}

TEST_F(LegacyProxy, AStalePidOfAnotherProgramIsNeitherTrustedNorEnded) {
  // Our own test process stands in for an unrelated program that got Xray's old process id.
  const std::uint32_t self = platform::current_process_id();
  std::filesystem::create_directories(runtime());
  ASSERT_TRUE(platform::write_file_atomic(runtime() / "xray.pid", std::to_string(self)));
  EXPECT_EQ(xray_status(ctx(), XrayPaths{{}, runtime()}),
            (TunnelStatus{ConnectionStatus::Idle, "Xray is not running"}));
  EXPECT_FALSE(platform::path_exists(runtime() / "xray.pid"));
  ASSERT_TRUE(platform::write_file_atomic(runtime() / "xray.pid", std::to_string(self)));
  // taskkill /T /F on that id would have ended this very test.
  EXPECT_EQ(stop_xray(ctx(), XrayPaths{{}, runtime()}),
            (TunnelStatus{ConnectionStatus::Idle, "Xray stopped"}));
}

}  // namespace
}  // namespace kivo::client
