// The whole product on this machine: the sandbox back end (started by with-sandbox.sh with this
// folder's scenario), the real Linux tunnel service on its pipe with the stand-in engines and
// tools, and the real client with its page in the WebKitGTK window (under Xvfb), driven by
// kivo_e2e_client. The client runs twice: a first run from a fresh start to a connected tunnel
// through a failed connect, then a restart that finds the tunnel still up.
//
// Screenshots and the pages as read go to test-output/e2e in the build folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/standin_service.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "sandbox.hpp"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;
using client::testing::RecordedRequest;
using client::testing::Sandbox;
namespace fs = std::filesystem;

const fs::path kBuild = KIVO_TEST_BINARY_DIR;
const fs::path kOutput = fs::path(KIVO_TEST_OUTPUT_DIR) / "e2e";
// The session token that the scenario's device sign-in hands out.
constexpr std::string_view kSessionToken = "e2e-session-Q7vX2mK9pL4tR8wZ";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(json::Value());
}

std::string read(const fs::path& path) { return platform::read_file(path).value_or(""); }

void set(std::string_view name, const fs::path& value) {
  platform::set_env(name, platform::path_to_utf8(value));
}

// One run of the whole product, shared by the tests below.
class ProductRun {
 public:
  static ProductRun& get() {
    static ProductRun run;
    return run;
  }

  fs::path roaming() const { return temp_ / "roaming" / "KivoVPN"; }
  fs::path client_runtime() const { return temp_ / "local" / "KivoVPN" / "runtime"; }
  fs::path service_runtime() const { return temp_ / "ProgramData" / "KivoVPN" / "runtime"; }
  fs::path request_file() const { return client_runtime() / "product-tunnel-request.json"; }
  const fs::path& temp() const { return temp_.path(); }

  struct ClientRun {
    platform::ExitStatus status;
    bool ended = false;
    json::Value seen;  // the driver's steps and errors
    std::string out;
    std::string err;
    // The page as read at the end of a step (null when the step never ran).
    json::Value page(std::string_view step) const {
      if (!seen.is_object() || !seen.contains("steps")) return json::Value();
      for (const auto& s : seen.at("steps")) {
        if (s.value("name", "") == step && s.contains("page")) return s.at("page");
      }
      return json::Value();
    }
  };
  ClientRun first;
  ClientRun restart;
  // Taken between the two runs and after the second.
  std::string manifest_after_start;
  std::string xray_pid_before_restart;
  std::string xray_pid_after_restart;
  std::string service_status_after_restart;
  std::vector<RecordedRequest> requests;

  std::string service_log() const {
    return read(temp_ / "service-stdout.log") + read(temp_ / "service-stderr.log");
  }
  std::string ask_service(std::string_view request) const {
    for (int i = 0; i < 100; ++i) {
      platform::RunOptions options;
      options.output = platform::OutputMode::Capture;
      auto ran = platform::system_process_runner().run(
          kBuild / "testing" / "pipe-client" / "kivo-pipe-client", {std::string(request)}, options);
      if (ran && ran->status.success()) return ran->out;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

 private:
  ProductRun() {
    fs::remove_all(kOutput);
    fs::create_directories(kOutput);
    prepare_environment();
    start_service();
    // A pending partner attribution, as an installer leaves it.
    fs::create_directories(roaming());
    EXPECT_TRUE(platform::write_file_atomic(roaming() / "partner-attribution.json",
                                            R"({"token":"partner-e2e","campaign":"spring"})"));
    first = run_client("first");
    manifest_after_start = platform::path_exists(roaming() / "partner-attribution.json")
                               ? "present"
                               : "gone";
    xray_pid_before_restart = read(service_runtime() / "product-xray.pid");
    restart = run_client("restart");
    xray_pid_after_restart = read(service_runtime() / "product-xray.pid");
    service_status_after_restart = ask_service(R"({"command":"status"})");
    requests = Sandbox::get().requests();
  }
  ~ProductRun() {
    if (service_) {
      (void)ask_service(R"({"command":"disconnect"})");
      ::kill(static_cast<pid_t>(service_->pid()), SIGTERM);
      (void)service_->wait();
    }
  }

  void prepare_environment() {
    // The client's and the service's folders, the pipe and the back end: all of this run's own.
    set("XDG_CONFIG_HOME", temp_ / "roaming");
    set("XDG_DATA_HOME", temp_ / "local");
    fs::create_directories(temp_ / "pipe");
    set("KIVO_PIPE_DIR", temp_ / "pipe");
    platform::set_env("KIVO_API_BASE_URL", Sandbox::get().http_origin());
    set("KIVO_TUNNEL_SERVICE_PATH", kBuild / "service" / "kivo-tunnel-service");
    // The stand-in engines and the stand-in Windows tools first on PATH.
    platform::testing::use_standin_service(kBuild, temp_.path(), "120");
    // Full mode keeps a host route to the back end's built-in host, which has no DNS here.
    EXPECT_TRUE(platform::write_file_atomic(temp_ / "hosts", "127.0.0.1 api.kivovpn.com\n"));
    set("KIVO_STANDIN_HOSTS", temp_ / "hosts");
    platform::unset_env("KIVO_BUILD_DIR");
    // The page reads English.
    platform::set_env("LANGUAGE", "en");
    platform::set_env("LANG", "C.UTF-8");
    platform::unset_env("LC_ALL");
  }

  void start_service() {
    auto spawned = platform::testing::spawn_standin_service(kBuild, temp_.path());
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return;
    service_ = std::move(*spawned);
    EXPECT_TRUE(eventually([&] { return platform::path_exists(temp_ / "pipe" / "KivoTunnelService"); }))
        << service_log();
  }

  ClientRun run_client(const std::string& phase) {
    ClientRun run;
    platform::RunOptions options;
    options.output = platform::OutputMode::Files;
    options.stdout_file = temp_ / (phase + "-client-stdout.log");
    options.stderr_file = temp_ / (phase + "-client-stderr.log");
    auto spawned = platform::system_process_runner().spawn(
        kBuild / "testing" / "e2e" / "kivo_e2e_client",
        {phase, platform::path_to_utf8(kOutput),
         platform::path_to_utf8(kBuild / "testing" / "pipe-client" / "kivo-pipe-client"),
         platform::path_to_utf8(request_file())},
        options);
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return run;
    std::optional<platform::ExitStatus> status;
    run.ended = eventually(
        [&] {
          auto s = (*spawned)->try_wait();
          if (s && *s) status = **s;
          return status.has_value();
        },
        150s);
    if (!run.ended) {
      (void)(*spawned)->kill_tree();
      (void)(*spawned)->wait();
    } else {
      run.status = *status;
    }
    run.seen = parse(read(kOutput / (phase + ".json")));
    run.out = read(options.stdout_file);
    run.err = read(options.stderr_file);
    return run;
  }

  platform::testing::TempDir temp_;
  std::unique_ptr<platform::ChildProcess> service_;
};

std::vector<std::string> lines_of(const json::Value& page) {
  std::vector<std::string> out;
  if (!page.is_object() || !page.contains("logs")) return out;
  for (const auto& line : page.at("logs")) out.push_back(line);
  return out;
}

// The requests of the run: "POST /auth/device" with the session token shown as <token>.
std::vector<std::string> request_lines(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    std::string target = r.target;
    if (const auto at = target.find(kSessionToken); at != std::string::npos) {
      target.replace(at, kSessionToken.size(), "<token>");
    }
    out.push_back(r.method + " " + target);
  }
  return out;
}

void expect_steps_passed(const ProductRun& product, const ProductRun::ClientRun& run,
                         std::size_t steps) {
  EXPECT_TRUE(run.ended) << "the client did not end";
  EXPECT_TRUE(run.status.success()) << platform::exit_status_text(run.status) << "\n" << run.err;
  ASSERT_TRUE(run.seen.is_object()) << run.err;
  EXPECT_EQ(run.seen.at("errors"), json::Value::array()) << run.seen.dump(2);
  ASSERT_EQ(run.seen.at("steps").size(), steps) << run.seen.dump(2);
  for (const auto& step : run.seen.at("steps")) {
    EXPECT_EQ(step.at("passed"), true) << step.dump(2) << "\n"
                                       << run.err << product.service_log();
    EXPECT_TRUE(platform::path_exists(fs::path(step.at("screenshot").get<std::string>())))
        << step.at("name");
  }
}

TEST(EndToEnd, StartConnectPollDisconnectFailAndRestart) {
  const ProductRun& run = ProductRun::get();
  expect_steps_passed(run, run.first, 7);
  expect_steps_passed(run, run.restart, 1);

  // Start-up claimed the pending attribution with a fresh account token and removed the manifest;
  // the first connect signed the device in and fetched the configuration; the failing connect
  // filed its report; nothing else went to the back end but the session checks and the list.
  const auto sent = request_lines(run.requests);
  const auto count = [&](std::string_view line) {
    return std::count(sent.begin(), sent.end(), std::string(line));
  };
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 2),
            (std::vector<std::string>{"POST /auth/renewal", "POST /api/attribution/claim"}));
  for (const auto& r : run.requests) {
    if (r.path == "/api/attribution/claim") {
      EXPECT_EQ(r.header("Authorization"), std::vector<std::string>{"Bearer e2e-account-token"});
      EXPECT_NE(r.body.find("partner-e2e"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(run.manifest_after_start, "gone");
  EXPECT_EQ(count("POST /auth/device"), 1) << json::Value(sent).dump(1);
  EXPECT_EQ(count("GET /config/<token>"), 3) << json::Value(sent).dump(1);
  EXPECT_EQ(count("GET /auth/session"), 2) << json::Value(sent).dump(1);
  EXPECT_EQ(count("POST /vpn/problem"), 1) << json::Value(sent).dump(1);
  const auto device = std::find(sent.begin(), sent.end(), "POST /auth/device");
  EXPECT_LT(device, std::find(sent.begin(), sent.end(), "GET /config/<token>"));

  // Connect from idle: the page's flow, line by line, then the service ran the client's request.
  json::Value connected = run.first.page("connected");
  EXPECT_EQ(lines_of(connected),
            (std::vector<std::string>{"Client ready", "Checking session", "Authenticating device",
                                      "Fetching VPN config", "Starting tunnel", "Connected"}));
  EXPECT_EQ(connected["cells"]["Transport"], "XRAY");
  EXPECT_EQ(connected["cells"]["Node"], "Loopback 1");
  EXPECT_EQ(connected["button"], "Disconnect");
  json::Value request = parse(read(run.request_file()));
  EXPECT_EQ(request["transport"], "XRAY");
  EXPECT_EQ(request["config"]["server"]["host"], "127.0.0.1");
  EXPECT_EQ(read(run.service_runtime() / "product-tunnel-reconnect-request-path.txt"),
            platform::path_to_utf8(run.request_file()));

  // The poll follows the tunnel as the service reports it, without a press: no new log line.
  EXPECT_EQ(lines_of(run.first.page("poll-dropped")), lines_of(connected));
  EXPECT_EQ(lines_of(run.first.page("poll-restored")), lines_of(connected));
  EXPECT_EQ(run.first.page("poll-restored")["cells"]["Node"], "Loopback 1");

  const auto disconnected = lines_of(run.first.page("disconnected"));
  ASSERT_GE(disconnected.size(), 2u);
  EXPECT_EQ(disconnected[disconnected.size() - 2], "Disconnecting");

  // The configuration call lost its answer: the notice says so (with the path, not the token),
  // the log closes the flow, and the report with the stage "connect" reached the back end.
  json::Value failed = run.first.page("connect-failed");
  const std::string notice = failed["notice"].is_string() ? failed["notice"].get<std::string>() : "";
  EXPECT_TRUE(notice.starts_with("CONFIG_FAILED: ")) << notice;
  EXPECT_NE(notice.find("/config/[redacted]"), std::string::npos) << notice;
  ASSERT_FALSE(lines_of(failed).empty());
  EXPECT_EQ(lines_of(failed).back(), "Connection failed: " + notice);
  std::vector<json::Value> reports;
  for (const auto& r : run.requests) {
    if (r.path == "/vpn/problem") reports.push_back(parse(r.body));
  }
  ASSERT_EQ(reports.size(), 1u);
  reports[0] = reports[0]["input"].is_object() ? reports[0]["input"] : reports[0];
  EXPECT_EQ(reports[0]["stage"], "connect") << reports[0].dump();
  EXPECT_EQ(reports[0]["message"], notice) << reports[0].dump();

  // The restart reads the state back as connected, and the tunnel stayed up under the service.
  json::Value again = run.restart.page("restart");
  EXPECT_EQ(again["cells"]["Status"], "Connected");
  EXPECT_EQ(again["cells"]["Node"], "Loopback 1");
  EXPECT_EQ(again["button"], "Disconnect");
  EXPECT_FALSE(run.xray_pid_before_restart.empty());
  EXPECT_EQ(run.xray_pid_after_restart, run.xray_pid_before_restart);
  EXPECT_EQ(parse(run.service_status_after_restart)["status"], "connected")
      << run.service_status_after_restart;
  json::Value state = parse(read(run.roaming() / "state.json"));
  EXPECT_EQ(state["connectionStatus"], "connected");
}

// Every file under `dir`, read whole.
std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.emplace_back(it->path(), read(it->path()));
  }
  return out;
}

TEST(EndToEnd, TheSessionTokenAppearsInNoOutputOfTheRun) {
  const ProductRun& run = ProductRun::get();
  // The token was in use: the configuration calls carried it in their path.
  const auto sent = request_lines(run.requests);
  ASSERT_NE(std::find(sent.begin(), sent.end(), "GET /config/<token>"), sent.end());

  const auto absent = [](std::string_view what, std::string_view text) {
    EXPECT_EQ(text.find(kSessionToken), std::string_view::npos) << what << ":\n" << text;
  };
  // What the back end received as problem reports.
  for (const auto& r : run.requests) {
    if (r.path == "/vpn/problem") absent("a problem report", r.body);
  }
  // Everything the page showed or stored at each step: texts, notices, errors, log lines, the
  // report queue; and what the driver saw go wrong.
  for (const auto* client : {&run.first, &run.restart}) {
    absent("the page", client->seen.dump());
    absent("the client's standard output", client->out);
    absent("the client's standard error", client->err);
  }
  absent("the service's output", run.service_log());
  // Every file the client and the service wrote: state, request and status files, engine
  // configurations and logs, stand-in tool logs. The state file holds the token only protected.
  for (const auto& [path, bytes] : files_under(run.temp())) {
    absent(platform::path_to_utf8(path), bytes);
  }
  json::Value state = parse(read(run.roaming() / "state.json"));
  EXPECT_TRUE(state["token"].is_string()) << state.dump();
}

}  // namespace
}  // namespace kivo::e2e
