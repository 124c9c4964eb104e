#include "program/program.hpp"

#include <gtest/gtest.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/another_user.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/fake_pipe.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "program/tests/fake_tunnel.hpp"
#include "testing/runtime_records.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {
using testing::stored_reconnect_path;
using testing::stored_status;

using platform::ServiceState;
using platform::testing::FakeClock;
using platform::testing::FakeInstanceScript;
using platform::testing::FakePipeServer;
using platform::testing::TempDir;
using testing::FakeTunnel;
using Calls = std::vector<std::string>;
using States = std::vector<ServiceState>;

class FakeHost final : public platform::ServiceHost {
 public:
  platform::ServiceStatusHandle handle = 77;
  std::expected<void, std::uint32_t> dispatcher_result;
  platform::ServiceControlHandler handler = nullptr;
  States reports;
  std::string registered_name;

  std::expected<void, std::uint32_t> run_dispatcher(std::string_view name,
                                                    platform::ServiceMain main) override {
    registered_name = name;
    if (!dispatcher_result) return dispatcher_result;
    main();
    return {};
  }
  platform::ServiceStatusHandle register_control_handler(
      std::string_view name, platform::ServiceControlHandler h) override {
    registered_name = name;
    handler = h;
    return handle;
  }
  void report_status(platform::ServiceStatusHandle h, ServiceState state) override {
    EXPECT_EQ(h, handle);
    reports.push_back(state);
  }
};

struct ServiceHarness {
  TempDir dir;
  FakeHost host;
  FakeTunnel tunnel;
  FakePipeServer pipe;
  FakeClock clock;
  std::filesystem::path runtime = dir / "runtime";
  // The scripted pipe and the virtual clock serve one thread.
  ServiceRuntime rt{host, tunnel, pipe, clock, runtime, 1};
  int instances_at_connect = -1;

  ServiceHarness() {
    platform::create_directories(runtime);
    pipe.add_instance(FakeInstanceScript{});  // no client comes; the control manager stops us
    tunnel.on_connect = [this] { instances_at_connect = pipe.creations(); };
    pipe.hooks().on_wait_for_client = [this] {
      if (host.handler) {
        EXPECT_EQ(host.handler(platform::kServiceControlStop), 0u);
      }
    };
  }
  void save_connected_session(const std::filesystem::path& request) {
    platform::write_file_atomic(request, "{}");
    persist_reconnect_request_path(open_runtime_dir(runtime), request);
    write_status_file(runtime, make_status(TunnelState::Connected, "up"));
  }
};

TEST(ServiceMain, ReportsInOrderServesThePipeAndStopsTheEngines) {
  ServiceHarness h;
  service_main_and_pipe_server(h.rt);
  EXPECT_EQ(h.host.registered_name, "KivoTunnelService");
  EXPECT_EQ(h.host.reports,
            (States{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending,
                    ServiceState::StopPending, ServiceState::Stopped}));
  // The split redirect goes with the service: nothing stays redirected to a listener of a process
  // that has ended.
  EXPECT_EQ(h.tunnel.calls, (Calls{"stop split", "stop engines"}));
  EXPECT_EQ(h.pipe.creations(), 1);
  // The stop woke the pipe's wait at once; nothing slept.
  EXPECT_EQ(h.pipe.stop_calls(), 1);
  EXPECT_TRUE(h.clock.sleeps().empty());
}

TEST(ServiceMain, AFailedRegistrationEndsSilently) {
  ServiceHarness h;
  h.host.handle = 0;
  service_main_and_pipe_server(h.rt);
  EXPECT_TRUE(h.host.reports.empty());
  EXPECT_TRUE(h.tunnel.calls.empty());
  EXPECT_EQ(h.pipe.creations(), 0);
}

TEST(ServiceMain, OnlyStopAndShutdownSetTheStopFlag) {
  ServiceHarness h;
  h.pipe.hooks().on_wait_for_client = [&] {
    EXPECT_EQ(h.host.handler(4), 0u);  // interrogate
    EXPECT_FALSE(service_stop_flag().load());
    EXPECT_EQ(h.pipe.stop_calls(), 0);
  };
  // No instance can be made after the first: the loop pauses, and the shutdown comes then.
  h.clock.on_sleep([&] { h.host.handler(platform::kServiceControlShutdown); });
  service_main_and_pipe_server(h.rt);
  EXPECT_EQ(h.clock.sleeps().size(), 1u);
  EXPECT_EQ(h.pipe.stop_calls(), 1);
  EXPECT_EQ(h.host.reports.back(), ServiceState::Stopped);
}

TEST(ServiceMain, ReconnectsFromTheSavedRequestBeforeTheFirstPipeInstance) {
  ServiceHarness h;
  const auto request = h.dir / "product-tunnel-request.json";
  h.save_connected_session(request);
  service_main_and_pipe_server(h.rt);
  ASSERT_EQ(h.tunnel.calls,
            (Calls{"connect " + platform::path_to_utf8(request), "stop split", "stop engines"}));
  // Read with the service's own rights; a split tunnel can be resumed.
  EXPECT_TRUE(h.tunnel.last_keeps_split);
  EXPECT_EQ(h.tunnel.last_read->value_or("<refused>"), "{}");
  EXPECT_EQ(h.instances_at_connect, 0);
  EXPECT_EQ(h.tunnel.last_user, std::nullopt);
}

// The session resumed is still the user's whose connect brought it up.
TEST(ServiceMain, AResumedSessionKeepsWhoConnectedIt) {
  ServiceHarness h;
  const auto request = h.dir / "product-tunnel-request.json";
  h.save_connected_session(request);
  platform::write_file_atomic(
      h.runtime / kSessionFileName,
      R"({"tunnelMode":"full","transport":"XRAY","engines":["xray"],"splitRelay":null,)"
      R"("connectedBy":"uid 1001"})");
  service_main_and_pipe_server(h.rt);
  EXPECT_EQ(h.tunnel.last_user, "uid 1001");
}

TEST(ServiceMain, WhenThereIsNothingToResume) {
  struct Case {
    const char* name;
    std::function<void(ServiceHarness&)> arrange;
  };
  const std::vector<Case> cases = {
      {"after a disconnect: no saved path",
       [](ServiceHarness& h) {
         write_status_file(h.runtime, make_status(TunnelState::Connected, "up"));
       }},
      {"after a failed connect",
       [](ServiceHarness& h) {
         h.save_connected_session(h.dir / "r.json");
         write_status_file(h.runtime, make_status(TunnelState::Error, "failed"));
       }},
      {"the saved path names a folder",
       [](ServiceHarness& h) {
         h.save_connected_session(h.dir / "r.json");
         persist_reconnect_request_path(open_runtime_dir(h.runtime), h.dir.path());
       }},
      {"the request file is gone",
       [](ServiceHarness& h) {
         h.save_connected_session(h.dir / "r.json");
         platform::remove_file(h.dir / "r.json");
       }},
      {"no status file",
       [](ServiceHarness& h) {
         h.save_connected_session(h.dir / "r.json");
         platform::remove_file(h.runtime / kStatusFileName);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h;
    c.arrange(h);
    EXPECT_TRUE(reconnect_from_saved_request(h.rt));
    EXPECT_TRUE(h.tunnel.calls.empty());
  }
}

// A service that ended during a connect left that connect's engines and routes; with nothing to
// resume, the start takes them away. A status file is left as it was.
TEST(ServiceMain, WithNothingToResumeWhatAnEndedConnectLeftIsTakenAway) {
  for (const std::string_view left :
       {std::string_view("product-xray.pid"), std::string_view("product-tuic.pid"),
        std::string_view("product-route-exceptions.json")}) {
    SCOPED_TRACE(left);
    ServiceHarness h;
    write_status_file(h.runtime, make_status(TunnelState::Idle, "down"));
    platform::write_file_atomic(h.runtime / left, "1");
    EXPECT_TRUE(reconnect_from_saved_request(h.rt));
    EXPECT_EQ(h.tunnel.calls, Calls{"disconnect"});
    EXPECT_EQ(stored_status(h.runtime), make_status(TunnelState::Idle, "down"));
  }
}

// The attack: another user planted the runtime folder before the service made it, with a saved
// request path, a "connected" status, a pid file and a route record naming the machine's default
// route. The start once resumed from it, or took "what an ended connect left" away, deleting the
// routes it named. A folder that is not the service's own is not read at all.
TEST(ServiceMain, AttackAPlantedRuntimeFolderIsNeitherResumedNorCleanedUp) {
  ServiceHarness h;
  h.save_connected_session(h.dir / "r.json");
  platform::write_file_atomic(h.runtime / "product-xray.pid", "1");
  platform::write_file_atomic(
      h.runtime / "product-route-exceptions.json",
      R"([{"destination":"0.0.0.0","mask":"0.0.0.0","gateway":"10.0.0.1"}])");
  if (!platform::testing::give_to_another_user(h.runtime)) {
#ifdef _WIN32
    GTEST_SKIP() << "another user's folder takes root under Wine to stage (Wine keeps no mode)";
#else
    std::filesystem::permissions(h.runtime, std::filesystem::perms::all);
#endif
  }
  EXPECT_TRUE(reconnect_from_saved_request(h.rt));
  EXPECT_TRUE(h.tunnel.calls.empty());
}

// A reconnect that failed, or could not record its result, is the start's error; the connect
// recorded what it could itself, and the start undoes nothing.
TEST(ServiceMain, AFailedReconnectIsTheStartsErrorAndNothingElseIsUndone) {
  struct Case {
    const char* name;
    std::function<void(FakeTunnel&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a failed connect",
       [](FakeTunnel& t) {
         t.connect_result = std::unexpected("Xray TUN adapter did not become ready");
       },
       "Xray TUN adapter did not become ready"},
      {"a connect that could not record its status",
       [](FakeTunnel& t) {
         t.connect_recorded = std::unexpected(std::string("could not write status: x"));
       },
       "could not write status: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h;
    h.save_connected_session(h.dir / "r.json");
    const auto saved = stored_status(h.runtime);
    c.arrange(h.tunnel);
    auto result = reconnect_from_saved_request(h.rt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(h.tunnel.calls, Calls{"connect " + platform::path_to_utf8(h.dir / "r.json")});
    EXPECT_EQ(stored_status(h.runtime), saved);
    EXPECT_TRUE(stored_reconnect_path(h.runtime));
  }
}

TEST(ServiceMain, DispatcherFailureNamesTheWindowsError) {
  ServiceHarness h;
  h.host.dispatcher_result = std::unexpected(1063u);
  auto ran = run_service_dispatcher(h.rt);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "StartServiceCtrlDispatcherW failed: Windows error 1063");

  h.host.dispatcher_result = {};
  EXPECT_TRUE(run_service_dispatcher(h.rt));
  EXPECT_EQ(h.host.reports.back(), ServiceState::Stopped);
}

}  // namespace
}  // namespace kivo::service
