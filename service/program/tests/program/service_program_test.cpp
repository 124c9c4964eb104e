// The real kivo-tunnel-service program, started as a process. On the POSIX build it runs the
// whole tunnel on stand-ins: engines (testing/standin-engine), tasklist and taskkill
// (testing/standin-process-tools), netsh, powershell and curl.exe (testing/tools) and a route,
// net and sc.exe of its own (testing/service-tools), all first on PATH, with the runtime folder
// under a temporary ProgramData. Under Wine it meets Wine's own service manager and named pipes.
// The engines' loopback ports are fixed, so ctest runs these one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/sockets.hpp"
#include "kivo/platform/testing/another_user.hpp"
#include "kivo/platform/testing/standin_service.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/tools.hpp"
#include "testing/runtime_records.hpp"
#include "tunnel/tunnel.hpp"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace kivo::service {

void PrintTo(const TunnelStatus& status, std::ostream* os) {
  *os << status_line(status);
}

namespace {
using testing::stored_status;

using namespace std::chrono_literals;
using platform::testing::TempDir;

const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

std::filesystem::path service_program() {
  return kBuild / "service" / (std::string("kivo-tunnel-service") + kExe);
}
std::filesystem::path pipe_client() {
  return kBuild / "testing" / "pipe-client" / (std::string("kivo-pipe-client") + kExe);
}
std::filesystem::path pipe_squatter() {
  return kBuild / "testing" / "pipe-squatter" / (std::string("kivo-pipe-squatter") + kExe);
}

#ifndef _WIN32
// The command line, program first, of the pipe client with these words run as user `uid`
// (through setpriv) when this test runs as root; otherwise as this user, where no other account
// can be had.
std::vector<std::string> pipe_client_as(std::string_view uid,
                                        const std::vector<std::string>& words) {
  std::vector<std::string> line;
  if (::geteuid() == 0) {
    const std::string id(uid);
    line = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  line.push_back(platform::path_to_utf8(pipe_client()));
  line.insert(line.end(), words.begin(), words.end());
  return line;
}
#endif

// Polls every 50 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string text_of(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : std::string();
}

TunnelStatus status_of(std::string_view line) {
  auto status = json::read_text<TunnelStatus>(platform::trim(line));
  EXPECT_TRUE(status) << "not a status line: " << line;
  return status.value_or(TunnelStatus{TunnelState::Error, "unreadable"});
}

#ifndef _WIN32
bool running(pid_t pid) {
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The engine processes that this test's service started: xray.exe whose configuration lies in
// the test's runtime folder (other tests on the machine run stand-in engines of their own).
std::vector<pid_t> engines_of(const std::filesystem::path& runtime) {
  std::vector<pid_t> out;
  const std::string mark = platform::path_to_utf8(runtime);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (platform::trim(text_of(entry.path() / "comm")) != "xray.exe") continue;
    if (text_of(entry.path() / "cmdline").find(mark) == std::string::npos) continue;
    if (running(std::stoi(name))) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}
#endif

// Clients that open the service's pipe and never write, each again as soon as the service has
// dropped it, until stop().
class SilentClients {
 public:
  explicit SilentClients(int count) : dropped_(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        while (!done_) {
          auto pipe = platform::open_pipe_client(platform::kTunnelServicePipeName);
          if (!pipe) {
            std::this_thread::yield();
            continue;
          }
          // Returns once the service hangs up on us, with nothing written.
          auto reply = (*pipe)->read_once(8192);
          if (reply && reply->empty()) ++dropped_[static_cast<std::size_t>(i)];
        }
      });
    }
  }
  ~SilentClients() { stop(); }
  // Whether each of them has been dropped at least once.
  bool each_dropped() const {
    for (const auto& d : dropped_) {
      if (d == 0) return false;
    }
    return true;
  }
  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::atomic<int>> dropped_;
  std::vector<std::thread> threads_;
};

class ServiceProgramTest : public ::testing::Test {
 protected:
  ServiceProgramTest() {
    saved_path_ = platform::get_env_utf8("PATH").value_or("");
    set("ProgramData", temp / "ProgramData");
    set("KIVO_STANDIN_LIFETIME", "60");
    for (const char* name :
         {"KIVO_STANDIN_XRAY", "KIVO_STANDIN_TUIC", "KIVO_STANDIN_HYSTERIA",
          "KIVO_STANDIN_NET_EXIT", "KIVO_STANDIN_SC_EXIT", "KIVO_WINTUN_DLL_PATH"}) {
      platform::unset_env(name);
    }
#ifndef _WIN32
    std::filesystem::create_directories(temp / "pipe");
    set("KIVO_PIPE_DIR", temp / "pipe");
    set("XDG_DATA_HOME", temp / "local");
    platform::testing::use_standin_service(kBuild, temp.path());
#endif
  }
  ~ServiceProgramTest() override {
#ifndef _WIN32
    // Whatever a failed test left running goes with a disconnect.
    run({"disconnect"});
    if (service_) {
      (void)service_->kill_tree();
      (void)service_->wait();
    }
#endif
    platform::set_env("PATH", saved_path_);
  }

  static void set(std::string_view name, const std::filesystem::path& value) {
    platform::set_env(name, platform::path_to_utf8(value));
  }
  static void set(std::string_view name, const char* value) {
    platform::set_env(name, value);
  }

  std::filesystem::path runtime() const {
    return temp / "ProgramData" / "KivoVPN" / "runtime";
  }

  platform::RunResult run(const std::vector<std::string>& words) {
    auto ran = platform::system_process_runner().run(service_program(), words);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(platform::RunResult{{255, false}, {}, {}});
  }

  // One exchange, as a client that finds the pipe between two instances tries again.
  platform::RunResult pipe(const std::vector<std::string>& words) {
    platform::RunResult result{{255, false}, {}, {}};
    eventually([&] {
      result = pipe_once(words);
      return result.status.code != 2;
    });
    return result;
  }
  platform::RunResult pipe_once(const std::vector<std::string>& words) {
    auto ran = platform::system_process_runner().run(pipe_client(), words);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(platform::RunResult{{255, false}, {}, {}});
  }

  // One status ask as the client makes it: one exchange and, while the pipe is unavailable, up to
  // 20 more 100 ms apart (the client starts the service before them), each waiting 100 ms at most
  // for a busy pipe's instance to come free, of a client that checks its server. Whether the
  // service answered it with a status.
  bool ask_status() {
    return ask(R"({"command":"status"})").has_value();
  }
  // Any request asked so: its status, none when the service did not answer with one.
  std::optional<TunnelStatus> ask(std::string_view request) {
    for (int attempt = 0; attempt <= 20; ++attempt) {
      auto r = pipe_once({"--verify", "--wait-ms", "100", std::string(request)});
      last_ask_ = r.out + r.err;
      if (r.status.code == 0) {
        auto status = json::read_text<TunnelStatus>(platform::trim(r.out));
        return status ? std::optional(*status) : std::nullopt;
      }
      if (r.status.code != 2) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // ask(), and how long the answer took.
  std::pair<std::optional<TunnelStatus>, std::chrono::steady_clock::duration> timed_ask(
      std::string_view request) {
    const auto begin = std::chrono::steady_clock::now();
    auto status = ask(request);
    return {std::move(status), std::chrono::steady_clock::now() - begin};
  }

  std::filesystem::path write_request(std::string_view mode, std::string_view transport) {
    json::Value config = {
        {"server",
         {{"host", "127.0.0.1"},
          {"port", 443},
          {"sni", "example.test"},
          {"fp", "chrome"},
          {"realityPublicKey", "cHVibGljLWtleQ"},
          {"shortId", "0a1b"},
          {"password", "secret"},
          {"auth", "secret"}}},
        {"user", {{"uuid", "11111111-2222-3333-4444-555555555555"}, {"password", "secret"}}},
        {"flow", "xtls-rprx-vision"}};
    json::Value rule = {{"id", "1"},
                        {"appPath", "C:\\Apps\\browser.exe"},
                        {"appName", "browser"},
                        {"mode", "throughVpn"},
                        {"enabled", true}};
    json::Value request = {{"tunnelMode", mode},
                           {"transport", transport},
                           {"config", config},
                           {"splitTunnelPolicy", {{"rules", json::Value::array({rule})}}}};
    auto path = temp / ("request-" + std::string(mode) + ".json");
    platform::write_file_atomic(path, json::dump_pretty(request));
    return path;
  }

  // run-service in the foreground; returns once its pipe answers.
  void start_service() {
    // A service that was killed leaves its socket behind: the name appears again only once the new
    // one listens, after its start's own recovery.
    std::error_code ignored;
    std::filesystem::remove(temp / "pipe" / "KivoTunnelService", ignored);
    platform::RunOptions options;
    options.output = platform::OutputMode::Files;
    options.stdout_file = temp / "service-stdout.log";
    options.stderr_file = temp / "service-stderr.log";
    auto spawned =
        platform::system_process_runner().spawn(service_program(), {"run-service"}, options);
    ASSERT_TRUE(spawned) << spawned.error();
    service_ = std::move(*spawned);
    ASSERT_TRUE(
        eventually([&] { return platform::path_exists(temp / "pipe" / "KivoTunnelService"); }, 60s))
        << text_of(temp / "service-stderr.log");
  }

  // `program` with `words`, running beside the test; its output goes to <name>.out and
  // <name>.err in the test's folder.
  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_beside(
      const std::filesystem::path& program, const std::vector<std::string>& words,
      const std::string& name) {
    platform::RunOptions to_files;
    to_files.output = platform::OutputMode::Files;
    to_files.stdout_file = temp / (name + ".out");
    to_files.stderr_file = temp / (name + ".err");
    return platform::system_process_runner().spawn(program, words, to_files);
  }
  // spawn_beside() of a command line, program first.
  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_line(
      const std::vector<std::string>& line, const std::string& name) {
    return spawn_beside(line.front(), std::vector<std::string>(line.begin() + 1, line.end()), name);
  }

  // Full mode routes around the control plane's host too: it resolves here without a network.
  void resolve_control_plane_here() {
    platform::write_file_atomic(temp / "hosts", "192.0.2.10 api.kivovpn.com\n");
    set("KIVO_STANDIN_HOSTS", temp / "hosts");
  }
  // Whether the stand-in routing table holds both half-default routes through the tunnel.
  bool half_routes() {
    const std::string table = text_of(temp / "routes.txt");
    return table.find("0.0.0.0 128.0.0.0 172.19.0.1") != std::string::npos &&
           table.find("128.0.0.0 128.0.0.0 172.19.0.1") != std::string::npos;
  }
  static std::string connect_request(const std::filesystem::path& request) {
    return json::dump_compact(
        json::Value{{"command", "connect"}, {"requestPath", platform::path_to_utf8(request)}});
  }

  TempDir temp;
  std::unique_ptr<platform::ChildProcess> service_;
  std::string last_ask_;  // what the last try of ask() was told

 private:
  std::string saved_path_;
};

#ifndef _WIN32

TEST_F(ServiceProgramTest, CommandLineBringsATunnelUpAndDownInEachMode) {
  struct Case {
    const char* mode;
    const char* transport;
    const char* started;
  };
  const std::vector<Case> cases = {
      {"Full", "XRAY", "Kivo product tunnel started in Full mode over XRAY"},
      {"tun", "TUIC", "Kivo product tunnel started in tun mode over TUIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto request = write_request(c.mode, c.transport);
    auto up = run({"connect", "--request", platform::path_to_utf8(request)});
    ASSERT_EQ(up.status.code, 0u) << up.err << up.out;
    TunnelStatus started = status_of(up.out);
    EXPECT_EQ(started.status, TunnelState::Connected);
    EXPECT_EQ(started.message, c.started);
    EXPECT_EQ(text_of(runtime() / "product-tunnel-reconnect-request-path.txt"),
              platform::path_to_utf8(request));

    auto status = run({"status"});
    EXPECT_EQ(status.status.code, 0u);
    EXPECT_EQ(status_of(status.out), started);

    auto down = run({"disconnect"});
    EXPECT_EQ(down.status.code, 0u) << down.err;
    EXPECT_EQ(status_of(down.out),
              make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
    EXPECT_FALSE(platform::path_exists(runtime() / "product-xray.pid"));
    EXPECT_FALSE(platform::path_exists(runtime() / "product-tunnel-reconnect-request-path.txt"));
  }
}

// The attack (and the client's fallback when the service cannot be reached): a split connect on
// the command line. Its listener would end with the process and leave the applications' TCP
// redirected to nothing. It is refused, naming the service, and no policy is left in force.
TEST_F(ServiceProgramTest, AttackCommandLineSplitConnectIsRefusedAndLeavesNoPolicy) {
  auto request = write_request("split", "XRAY");
  auto up = run({"connect", "--request", platform::path_to_utf8(request)});
  EXPECT_EQ(up.status.code, 1u);
  const std::string text =
      "split mode needs the Kivo tunnel service (KivoTunnelService): a command-line connect "
      "cannot keep the split redirect running after it exits";
  EXPECT_EQ(status_of(up.out), make_status(TunnelState::Error, text));
  EXPECT_EQ(platform::trim(up.err), text);
  EXPECT_FALSE(platform::path_exists(runtime() / "split-driver-standin.policy"));
  EXPECT_FALSE(platform::path_exists(runtime() / "product-xray.pid"));  // no engine started
}

// The attack: a connect request naming a huge sparse file, which once made the service reserve
// its whole size and end, leaving its routes and policy in force. It is refused with a clear
// error and the service goes on answering.
TEST_F(ServiceProgramTest, AttackSparseRequestFileIsRefusedAndTheServiceGoesOn) {
  start_service();
  const auto sparse = temp / "sparse.json";
  platform::write_file_atomic(sparse, "{");
  std::filesystem::resize_file(sparse, 2ull << 40);  // 2 TiB, nothing of it on disk
  json::Value connect = {{"command", "connect"}, {"requestPath", platform::path_to_utf8(sparse)}};
  EXPECT_EQ(status_of(pipe({json::dump_compact(connect)}).out),
            make_status(TunnelState::Error,
                        "could not read product tunnel request: the file is larger than 65536 "
                        "bytes"));
  // A refused request changed nothing, so the service still answers as before it.
  EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out),
            make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));
}

// The attack: a user names a file that only the service's account may read. Read with the
// service's rights, its content (or the parse error about it) would come back to the user. The
// file is read only when the client itself may read it. As root the client runs as nobody and the
// file, readable by anyone in itself, lies in a folder that only the service may search, so the
// folders on the way are judged too; as another user (where no second account can be had) the
// file grants its owner nothing, and the platform's tests judge the folders for another account.
TEST_F(ServiceProgramTest, AttackAFileTheClientMayNotReadIsRefused) {
  start_service();
  const bool root = ::geteuid() == 0;
  const auto closed = temp / "closed";
  ASSERT_TRUE(platform::create_directories(closed));
  const auto secret = closed / "secret.json";
  platform::write_file_atomic(secret, "{\"only\":\"for the service\"}");
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  std::filesystem::permissions(secret, root ? std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::others_read
                                            : std::filesystem::perms::none);
  json::Value connect = {{"command", "connect"}, {"requestPath", platform::path_to_utf8(secret)}};
  std::vector<std::string> words = {json::dump_compact(connect)};
  platform::RunResult reply{{255, false}, {}, {}};
  eventually([&] {
    if (root) {
      std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            platform::path_to_utf8(pipe_client())};
      as_nobody.insert(as_nobody.end(), words.begin(), words.end());
      reply = platform::system_process_runner().run("/usr/bin/setpriv", as_nobody).value_or(reply);
    } else {
      reply = pipe_once(words);
    }
    return reply.status.code != 2;
  });
  EXPECT_EQ(status_of(reply.out),
            make_status(TunnelState::Error,
                        "could not read product tunnel request: Permission denied (os error 13)"));
}

TEST_F(ServiceProgramTest, ConnectNeedsAnAdministrator) {
  set("KIVO_STANDIN_NET_EXIT", "2");
  auto r = run({"connect", "--request", platform::path_to_utf8(temp / "missing.json")});
  const std::string text = "ADMIN_REQUIRED: connect requires elevated administrator privileges";
  EXPECT_EQ(r.status.code, 1u);
  EXPECT_EQ(status_of(r.out), make_status(TunnelState::Error, text));
  EXPECT_EQ(platform::trim(r.err), text);
}

TEST_F(ServiceProgramTest, InstallAndUninstallGoThroughScExe) {
  auto in = run({"install"});
  EXPECT_EQ(in.status.code, 0u) << in.err;
  // sc.exe writes on the program's own standard output, before the status line.
  EXPECT_EQ(in.out,
            "[SC] create SUCCESS\n" +
                status_line(make_status(TunnelState::Idle, "Kivo tunnel service installed")) +
                "\n");
  auto out = run({"uninstall"});
  EXPECT_EQ(out.status.code, 0u) << out.err;
  EXPECT_EQ(text_of(temp / "sc.log"),
            "create|KivoTunnelService|binPath=|\"" + platform::path_to_utf8(service_program()) +
                "\" run-service|start=|demand|DisplayName=|Kivo Tunnel Service\n"
                "delete|KivoTunnelService\n");

  set("KIVO_STANDIN_SC_EXIT", "36");
  auto again = run({"install"});
  EXPECT_EQ(again.status.code, 1u);
  EXPECT_EQ(again.out, "[SC] create FAILED 36\n");
  EXPECT_EQ(again.err, "sc.exe create exited with exit code: 36\n");
}

TEST_F(ServiceProgramTest, TheServiceAnswersOverItsPipeAndStopsOnSigterm) {
  start_service();
  auto idle = pipe({R"({"command":"status"})"});
  EXPECT_EQ(status_of(idle.out),
            make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));

  auto request = write_request("tun", "XRAY");
  json::Value connect = {{"command", "connect"}, {"requestPath", platform::path_to_utf8(request)}};
  auto up = pipe({json::dump_compact(connect)});
  EXPECT_EQ(status_of(up.out), make_status(TunnelState::Connected,
                                           "Kivo product tunnel started in tun mode over XRAY"));
  EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out).status, TunnelState::Connected);
  EXPECT_EQ(status_of(pipe({R"({"command":"disconnect"})"}).out),
            make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));

  // A split tunnel through the service; the service's stop takes its policy with it.
  connect["requestPath"] = platform::path_to_utf8(write_request("split", "XRAY"));
  auto split = pipe({json::dump_compact(connect)});
  EXPECT_EQ(status_of(split.out).status, TunnelState::Connected) << split.out;
  EXPECT_TRUE(platform::path_exists(runtime() / "split-driver-standin.policy"));

  ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGTERM), 0);
  auto ended = service_->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  service_.reset();
  EXPECT_EQ(text_of(temp / "service-stderr.log"),
            "KivoTunnelService: START_PENDING\nKivoTunnelService: RUNNING\n"
            "KivoTunnelService: STOP_PENDING\nKivoTunnelService: STOP_PENDING\n"
            "KivoTunnelService: STOPPED\n");
  EXPECT_FALSE(platform::path_exists(runtime() / "split-driver-standin.policy"));
}

// The attack: clients that open the pipe and never write, four of them looping. Each is dropped
// within 500 ms without a reply, and meanwhile the service's other instances answer every real
// command at its first try. The clients check that the service itself answers.
TEST_F(ServiceProgramTest, AttackSilentClientsLoopingAndTheRequestLimits) {
  start_service();
  const auto idle = make_status(TunnelState::Idle, "Kivo product tunnel service is idle");
  EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out), idle);  // every instance is up
  SilentClients silent(4);
  ASSERT_TRUE(eventually([&] { return silent.each_dropped(); }));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto r = pipe_once({"--verify", R"({"command":"status"})"});
    EXPECT_EQ(r.status.code, 0u) << r.err;
    EXPECT_EQ(status_of(r.out), idle);
  }
  // One more that says nothing: disconnected with an empty reply.
  auto quiet = pipe_once({"--silent"});
  EXPECT_EQ(quiet.status.code, 0u) << quiet.err;
  EXPECT_EQ(quiet.out, "\n");
  silent.stop();

  // More than 64 KiB: the first 65,536 bytes are dropped, the rest is taken as the request, which
  // is refused without a file written (the status calls above wrote theirs).
  platform::remove_file(runtime() / "product-tunnel-status.json");
  std::string big = R"({"command":"status","pad":")" + std::string(70000, 'x') + "\"}";
  auto r = pipe({big});
  TunnelStatus refused = status_of(r.out);
  EXPECT_EQ(refused.status, TunnelState::Error);
  EXPECT_EQ(refused.message.value_or("").rfind("invalid service IPC request: ", 0), 0u);
  EXPECT_FALSE(platform::path_exists(runtime() / "product-tunnel-status.json"));
}

// The attack: another server on the service's name, tried without a pause for 3 s while the
// service replaces its instances client after client. The service never lets go of the name, so
// the impostor's first-instance creation fails throughout, and every client that checks its
// server is served by the service.
TEST_F(ServiceProgramTest, AttackTheServicesNameIsNeverFreeForAnotherServer) {
  start_service();
  ASSERT_EQ(pipe({R"({"command":"status"})"}).status.code, 0u);
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::thread clients([&] {
    while (!done) {
      auto r = pipe_once({"--verify", R"({"command":"status"})"});
      ++(r.status.code == 0 ? served : failed);
    }
  });
  auto squat = platform::system_process_runner().run(
      pipe_squatter(), {"--try-ms", "3000", "--for-ms", "1000", R"({"status":"connected"})"});
  done = true;
  clients.join();
  ASSERT_TRUE(squat) << squat.error();
  EXPECT_EQ(squat->status.code, 1u) << squat->out;
  EXPECT_EQ(squat->out, "held\n");
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// The attack: 16 clients of another user that open the pipe, say nothing and open it again as
// soon as they are dropped. They took every instance, and not one status ask of anyone else was
// answered. Now there are many more instances than they hold, and one user may hold no more than
// its share of them, so the victim's asks are answered from the pipe. As root the attackers
// run as nobody; otherwise (no second account to be had) as this user, whose honest client is
// told apart from the silent ones by its request, written at once.
TEST_F(ServiceProgramTest, AttackSilentClientsOfAnotherUserCannotDenyThePipe) {
  start_service();
  ASSERT_EQ(pipe({R"({"command":"status"})"}).status.code, 0u);  // every instance is up
  auto attackers = spawn_line(
      pipe_client_as("65534", {"--silent", "--clients", "16", "--loop-ms", "60000"}), "silent");
  ASSERT_TRUE(attackers) << attackers.error();
  // Each of them holds an instance, or has at least once.
  const bool looping = eventually([&] { return text_of(temp / "silent.out") == "looping\n"; });
  int answered = 0;
  for (int i = 0; looping && i < 10; ++i) answered += ask_status() ? 1 : 0;
  (void)(*attackers)->kill_tree();
  (void)(*attackers)->wait();
  ASSERT_TRUE(looping) << text_of(temp / "silent.out") << text_of(temp / "silent.err");
  EXPECT_GE(answered, 9);
}

// The attack: eight clients of another user that loop connects, each of which holds the service
// for the seconds of Xray's start-up check. Handed out one after another as a lock hands them,
// they kept this user's status and disconnect unanswered past the client's 30 s. Now one user's
// request follows the other's: the status is answered at once from what is stored while a
// connect runs, and the disconnect waits for no more than the connect that runs.
TEST_F(ServiceProgramTest, AttackLoopingConnectsOfAnotherUserCannotStarveItsRequests) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs a second user (runs as root, the attacker as nobody)";
  start_service();
  json::Value connect = {{"command", "connect"},
                         {"requestPath", platform::path_to_utf8(write_request("tun", "XRAY"))}};
  auto attackers = spawn_beside(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", platform::path_to_utf8(pipe_client()),
       "--clients", "8", "--loop-ms", "120000", json::dump_compact(connect)},
      "attackers");
  ASSERT_TRUE(attackers) << attackers.error();
  const auto started =
      make_status(TunnelState::Connected, "Kivo product tunnel started in tun mode over XRAY");
  // Their connects succeed and take seconds each: the first of them has brought the tunnel up.
  const bool looping = eventually(
      [&] {
        return text_of(temp / "attackers.out") == "looping\n" &&
               stored_status(runtime()) == started;
      },
      30s);
  auto timed = [&](const char* request) {
    const auto begin = std::chrono::steady_clock::now();
    const TunnelStatus status = status_of(pipe({request}).out);
    return std::make_pair(status, std::chrono::steady_clock::now() - begin);
  };
  std::vector<std::pair<TunnelStatus, std::chrono::steady_clock::duration>> answers;
  if (looping) {
    for (const char* request :
         {R"({"command":"status"})", R"({"command":"disconnect"})", R"({"command":"status"})"}) {
      answers.push_back(timed(request));
    }
  }
  (void)(*attackers)->kill_tree();
  (void)(*attackers)->wait();
  // The connect that runs is finished, those still waiting for their turn are dropped.
  ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGTERM), 0);
  ASSERT_TRUE(service_->wait());
  service_.reset();
  ASSERT_TRUE(looping) << text_of(temp / "attackers.out") << text_of(temp / "attackers.err");
  ASSERT_EQ(answers.size(), 3u);
  // Between their connects the tunnel runs; while one replaces it, it does not, and the store
  // says so rather than repeat the "connected" of a session being taken down.
  const auto replacing =
      make_status(TunnelState::Idle, "Kivo product tunnel process is not running");
  EXPECT_TRUE(answers[0].first == started || answers[0].first == replacing)
      << status_line(answers[0].first);
  EXPECT_EQ(answers[1].first, make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
  EXPECT_NE(answers[2].first.status, TunnelState::Error) << status_line(answers[2].first);
  const char* names[] = {"status_ms", "disconnect_ms", "status_after_ms"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(status_line(answers[i].first));
    EXPECT_LT(answers[i].second, 10s);
    // A status does not wait out the 5 s of the connect that runs.
    if (i != 1) {
      EXPECT_LT(answers[i].second, 2s);
    }
    RecordProperty(
        names[i],
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(answers[i].second).count()));
  }
}

// The attack: two accounts, each within its share, held every instance between them (16 clients
// each that write a connect and close at once), and none of another user's asks got through. Now
// the clients of all users together hold no more than one user's share, and a newcomer of a user
// who holds fewer takes the place of one of the user who holds the most, and a client that finds
// every instance busy waits for one to come free. Three accounts load the pipe, first all one way,
// then each its own way while the connects the first round left still wait for their turns; this
// user's statuses and its disconnect, asked as the client asks, are answered within 10 s each
// time.
TEST_F(ServiceProgramTest, AttackNoGroupOfUsersKeepsAnotherFromThePipe) {
  // PipeLoop.AttackNoGroupOfUsersKeepsAnotherFromThePipe plays the users with fake instances.
  if (::geteuid() != 0) GTEST_SKIP() << "needs other users (runs as root, the attackers as others)";
  const std::string connect = connect_request(write_request("tun", "XRAY"));
  const std::vector<std::string> write_close = {"--no-read", connect};
  const std::vector<std::string> silent = {"--silent"};
  const std::vector<std::string> status_loop = {R"({"command":"status"})"};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> loads;  // of uid 65534, 1, 2, ...
  };
  const std::vector<Case> cases = {
      {"each writes connects and closes at once", {write_close, write_close, write_close}},
      {"each its own way", {write_close, silent, status_loop}},
  };
  const char* uids[] = {"65534", "1", "2", "3"};
  start_service();
  ASSERT_EQ(pipe({R"({"command":"status"})"}).status.code, 0u);  // every instance is up
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<platform::ChildProcess>> attackers;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < c.loads.size(); ++i) {
      std::vector<std::string> words = {"--clients", "16", "--loop-ms", "60000"};
      words.insert(words.end(), c.loads[i].begin(), c.loads[i].end());
      outputs.push_back(std::string("uid-") + uids[i]);
      auto spawned = spawn_line(pipe_client_as(uids[i], words), outputs.back());
      ASSERT_TRUE(spawned) << spawned.error();
      attackers.push_back(std::move(*spawned));
    }
    const bool looping = eventually(
        [&] {
          return std::all_of(outputs.begin(), outputs.end(), [&](const std::string& name) {
            return text_of(temp / (name + ".out")) == "looping\n";
          });
        },
        30s);
    std::vector<std::pair<std::optional<TunnelStatus>, std::chrono::steady_clock::duration>>
        answers;
    std::vector<std::string> told;  // what the last try of each ask was told
    for (const char* request : {R"({"command":"status"})", R"({"command":"status"})",
                                R"({"command":"disconnect"})", R"({"command":"status"})"}) {
      if (!looping) break;
      answers.push_back(timed_ask(request));
      told.push_back(last_ask_);
    }
    for (auto& attacker : attackers) {
      (void)attacker->kill_tree();
      (void)attacker->wait();
    }
    ASSERT_TRUE(looping) << text_of(temp / "uid-65534.err") << text_of(temp / "uid-1.err");
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(answers[i].first.has_value()) << told[i];
      EXPECT_FALSE(answers[i].first->message.value_or("").starts_with("tunnel service busy"))
          << status_line(*answers[i].first);
      EXPECT_LT(answers[i].second, 10s);
    }
    EXPECT_EQ(answers[2].first, make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
  }
}

// The attack: another user's full connect to a server that answers each probe just inside curl's
// time-out held this user's status for 21 s and its disconnect for 28 s, and the store meanwhile
// said "connected" of the routes being taken down. The status is answered at once and says the
// tunnel is not up; the disconnect stops that connect at its probe, and nothing of it is left.
TEST_F(ServiceProgramTest, AttackASlowConnectOfAnotherUserHoldsNoOneForLong) {
  resolve_control_plane_here();
  std::ofstream(temp / "tools.script", std::ios::app) << "prefix curl\nwait 11000\n";
  set("KIVO_STANDIN_LOG", temp / "tools.log");
  start_service();
  // Without root the attacker is this user: whose the connect is changes neither the answers nor
  // the stop.
  auto attacker =
      spawn_line(pipe_client_as("65534", {connect_request(write_request("full", "XRAY"))}), "slow");
  ASSERT_TRUE(attacker) << attacker.error();
  const bool probing = eventually(
      [&] { return text_of(temp / "tools.log").find("[\"curl\"") != std::string::npos; }, 30s);
  std::optional<TunnelStatus> status, down;
  std::chrono::steady_clock::duration status_took{}, down_took{};
  if (probing) {
    std::tie(status, status_took) = timed_ask(R"({"command":"status"})");
    std::tie(down, down_took) = timed_ask(R"({"command":"disconnect"})");
  }
  auto ended = (*attacker)->wait();
  ASSERT_TRUE(probing) << text_of(temp / "slow.out") << text_of(temp / "slow.err")
                       << text_of(temp / "tools.log");
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(status_took, 10s);
  EXPECT_NE(status->status, TunnelState::Connected) << status_line(*status);
  ASSERT_TRUE(down.has_value());
  EXPECT_LT(down_took, 10s);
  EXPECT_EQ(*down, make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
  // The connect failed, was told why, and left neither routes nor engines.
  ASSERT_TRUE(ended) << ended.error();
  const TunnelStatus stopped = status_of(text_of(temp / "slow.out"));
  EXPECT_EQ(stopped.status, TunnelState::Error);
  EXPECT_NE(stopped.message.value_or("").find(kConnectStoppedText), std::string::npos)
      << status_line(stopped);
  EXPECT_FALSE(half_routes());
  EXPECT_TRUE(eventually([&] { return engines_of(runtime()).empty(); }));
}

// The attack: a connect whose transport is 20,000 characters. Its error echoed the transport
// whole and was stored, and every later status repeated it, longer than the 8,192 bytes a
// client reads: no client could read its status until the next connect. The echo is cut.
TEST_F(ServiceProgramTest, AttackAHugeTransportLeavesTheStatusReadable) {
  start_service();
  json::Value connect = {
      {"command", "connect"},
      {"requestPath", platform::path_to_utf8(write_request("tun", std::string(20000, 'T')))}};
  const TunnelStatus refused = make_status(
      TunnelState::Error, "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: " + std::string(256, 'T') +
                              "… is not supported by product tunnel");
  EXPECT_EQ(status_of(pipe({json::dump_compact(connect)}).out), refused);
  EXPECT_EQ(status_of(pipe({"--verify", R"({"command":"status"})"}).out), refused);
}

TEST_F(ServiceProgramTest, TheServiceResumesTheSavedTunnelBeforeItListens) {
  auto request = write_request("tun", "XRAY");
  auto up = run({"connect", "--request", platform::path_to_utf8(request)});
  ASSERT_EQ(up.status.code, 0u) << up.err;
  const std::string first_pid = text_of(runtime() / "product-xray.pid");

  start_service();  // returns when the pipe exists, which is after the reconnect
  EXPECT_NE(text_of(runtime() / "product-xray.pid"), first_pid);
  EXPECT_EQ(
      status_of(pipe({R"({"command":"status"})"}).out),
      make_status(TunnelState::Connected, "Kivo product tunnel started in tun mode over XRAY"));
}

// Whether the process runs: an ended process that nobody has reaped yet (an orphan, here) counts
// as gone.
// Fault drill: the service killed (SIGKILL) in the middle of a full-mode connect and started
// again. Whatever that connect had brought up is taken away at the start: no engine of it runs,
// none of its routes is left, and the status says idle; or, when a tunnel was up before, that
// tunnel is resumed with one engine.
TEST_F(ServiceProgramTest, DrillKilledDuringAConnectAndStartedAgain) {
  const auto routes = temp / "routes.txt";
  // Full mode routes around the control plane's host too: it resolves here without a network.
  platform::write_file_atomic(temp / "hosts", "192.0.2.10 api.kivovpn.com\n");
  set("KIVO_STANDIN_HOSTS", temp / "hosts");
  auto routes_set = [&] { return text_of(routes).find("128.0.0.0") != std::string::npos; };
  struct Case {
    const char* name;
    bool connected_before;
    std::function<bool()> moment;
    std::chrono::milliseconds then;  // how long after it the kill comes
  };
  const std::vector<Case> cases = {
      // Xray's start-up check takes 5 s: a second into it.
      {"while Xray starts", false, [&] { return !engines_of(runtime()).empty(); }, 1s},
      {"once the routes are set", false, routes_set, 0ms},
      {"over a tunnel that was up", true, routes_set, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_service();
    if (c.connected_before) {
      json::Value up = {{"command", "connect"},
                        {"requestPath", platform::path_to_utf8(write_request("tun", "XRAY"))}};
      ASSERT_EQ(status_of(pipe({json::dump_compact(up)}).out).status, TunnelState::Connected);
    }
    json::Value connect = {{"command", "connect"},
                           {"requestPath", platform::path_to_utf8(write_request("full", "XRAY"))}};
    auto client = spawn_beside(pipe_client(), {json::dump_compact(connect)}, "connect");
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually(c.moment, 30s)) << text_of(temp / "connect.out") << text_of(routes);
    std::this_thread::sleep_for(c.then);
    ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGKILL), 0);
    ASSERT_TRUE(service_->wait());
    ASSERT_TRUE((*client)->wait());
    service_.reset();
    const std::vector<pid_t> left = engines_of(runtime());

    start_service();  // returns when the pipe exists, after the start's own recovery
    const TunnelStatus status = status_of(pipe({R"({"command":"status"})"}).out);
    for (pid_t pid : left) {
      EXPECT_TRUE(eventually([&] { return !running(pid); }, 5s)) << "engine " << pid;
    }
    const std::vector<pid_t> engines = engines_of(runtime());
    if (c.connected_before) {
      EXPECT_EQ(status, make_status(TunnelState::Connected,
                                    "Kivo product tunnel started in tun mode over XRAY"));
      ASSERT_EQ(engines.size(), 1u);
      EXPECT_EQ(text_of(runtime() / "product-xray.pid"), std::to_string(engines[0]));
      EXPECT_EQ(platform::trim(text_of(routes)), "");  // tun mode sets no route
    } else {
      EXPECT_NE(status.status, TunnelState::Connected) << status_line(status);
      EXPECT_TRUE(engines.empty());
      EXPECT_EQ(platform::trim(text_of(routes)), "");
      EXPECT_FALSE(platform::path_exists(runtime() / "product-xray.pid"));
      EXPECT_FALSE(platform::path_exists(runtime() / "product-route-exceptions.json"));
    }
    EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out), status);  // and it stays so

    run({"disconnect"});
    ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGTERM), 0);
    ASSERT_TRUE(service_->wait());
    service_.reset();
    platform::remove_file(runtime() / kStatusFileName);
  }
  platform::unset_env("KIVO_STANDIN_HOSTS");
}

// The split listener's port as the driver's policy names it (little-endian, at offset 8).
std::uint16_t policy_listener_port(const std::filesystem::path& policy) {
  const std::string record = text_of(policy);
  if (record.size() < 10) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(record[8]) |
                                    static_cast<unsigned char>(record[9]) << 8);
}

bool accepts(std::uint16_t port) {
  return port != 0 && platform::tcp_connect({"127.0.0.1", port, false}).has_value();
}

// The attack: the split engine is killed while the split runs. The service once answered idle and
// left the driver's policy and its relay in force, so the chosen applications stayed redirected
// to a relay whose upstream port anyone could take. The session is over, and all of it goes.
// Asked through the pipe; and from the command line, a process of its own that sees the service's
// relay only through the session's record: while everything runs it leaves the session alone, and
// once the engine is gone it takes the policy away, and the service's next status its relay.
TEST_F(ServiceProgramTest, AttackSplitEngineKilledEndsTheWholeSession) {
  start_service();
  const auto policy = runtime() / "split-driver-standin.policy";
  const auto over = make_status(TunnelState::Idle, "Kivo product tunnel process is not running");
  for (const bool command_line : {false, true}) {
    SCOPED_TRACE(command_line ? "command line" : "pipe");
    json::Value connect = {{"command", "connect"},
                           {"requestPath", platform::path_to_utf8(write_request("split", "XRAY"))}};
    const TunnelStatus started = status_of(pipe({json::dump_compact(connect)}).out);
    ASSERT_EQ(started.status, TunnelState::Connected) << status_line(started);
    const std::uint16_t relay = policy_listener_port(policy);
    ASSERT_TRUE(accepts(relay));
    if (command_line) {
      EXPECT_EQ(status_of(run({"status"}).out), started);
      EXPECT_TRUE(platform::path_exists(policy));
    }

    const pid_t engine = std::stoi(text_of(runtime() / "product-xray.pid"));
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !running(engine); }));
    EXPECT_EQ(status_of(command_line ? run({"status"}).out : pipe({R"({"command":"status"})"}).out),
              over);
    EXPECT_FALSE(platform::path_exists(policy));
    if (command_line) {
      EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out), over);
    }
    EXPECT_FALSE(accepts(relay));
  }
}

// The attack: the server host of a full connect is another VPN's server, to which that VPN keeps a
// host route through its own gateway. The disconnect, and a status that finds the session over,
// once deleted that route with the service's own; it outlives them.
TEST_F(ServiceProgramTest, AttackAnotherVpnsRouteToTheServerSurvives) {
  const auto routes = temp / "routes.txt";
  platform::write_file_atomic(temp / "hosts", "192.0.2.10 api.kivovpn.com\n");
  set("KIVO_STANDIN_HOSTS", temp / "hosts");
  const std::string other_vpn = "127.0.0.1 255.255.255.255 10.8.0.1";
  for (const std::string end : {"disconnect", "status"}) {
    SCOPED_TRACE(end);
    platform::write_file_atomic(routes, other_vpn + "\n");
    auto up = run({"connect", "--request", platform::path_to_utf8(write_request("full", "XRAY"))});
    ASSERT_EQ(up.status.code, 0u) << up.err << up.out;
    // The service's own row to the server, through the physical next hop.
    EXPECT_NE(text_of(routes).find("127.0.0.1 255.255.255.255 127.0.0.1\n"), std::string::npos);
    if (end == "disconnect") {
      EXPECT_EQ(status_of(run({"disconnect"}).out).status, TunnelState::Idle);
    } else {
      const pid_t xray = std::stoi(text_of(runtime() / "product-xray.pid"));
      ASSERT_EQ(::kill(xray, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !running(xray); }));
      EXPECT_EQ(status_of(run({"status"}).out).status, TunnelState::Idle);
    }
    EXPECT_EQ(platform::trim(text_of(routes)), other_vpn);
  }
  platform::unset_env("KIVO_STANDIN_HOSTS");
}

// Runs the pipe client with these words as another user (nobody) when this test runs as root;
// otherwise as this user, where no second account can be had.
platform::RunResult pipe_as_another_user(const std::vector<std::string>& words) {
  const std::vector<std::string> line = pipe_client_as("65534", words);
  const std::vector<std::string> args(line.begin() + 1, line.end());
  platform::RunResult reply{{255, false}, {}, {}};
  eventually([&] {
    reply = platform::system_process_runner().run(line.front(), args).value_or(reply);
    return reply.status.code != 2;
  });
  return reply;
}

// The attack: another user names the service's own process files as its connect request. The
// reader's thread is the service's, which may see all of itself, so the memory map was read and
// the parse error quoted its first addresses. Each is refused as a file that cannot be read, and
// the answer tells nothing of it.
TEST_F(ServiceProgramTest, AttackTheServicesOwnProcessFilesAreNeverRead) {
  start_service();
  const std::string own = "/proc/" + std::to_string(service_->pid()) + "/";
  const std::string procfs = "the path names a file of the process file system";
  const std::pair<std::string, std::string> cases[] = {
      {own + "maps", procfs},
      {own + "environ", procfs},
      {"/proc/self/maps", "the path passes through a symbolic link"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    json::Value connect = {{"command", "connect"}, {"requestPath", path}};
    EXPECT_EQ(status_of(pipe_as_another_user({json::dump_compact(connect)}).out),
              make_status(TunnelState::Error, "could not read product tunnel request: " + cause));
  }
}

// The attack, on the real programs: a full tunnel is up through the service. Another user's connect
// naming a file that does not exist once deleted the tunnel's routes and left its Xray and its
// session, so status answered "connected" while all traffic left by the physical default route.
// It leaves the tunnel as it was. The user's own reconnect, refused by the conflict rule, ends the
// session whole: the routes are restored, no engine runs and status no longer says connected.
TEST_F(ServiceProgramTest, AttackAFailedConnectNeverLeavesAFullTunnelWithoutItsRoutes) {
  const auto routes = temp / "routes.txt";
  resolve_control_plane_here();
  start_service();
  const std::string status = R"({"command":"status"})";
  const std::string connect = connect_request(write_request("full", "XRAY"));
  const TunnelStatus up = status_of(pipe({connect}).out);
  ASSERT_EQ(up.status, TunnelState::Connected) << status_line(up);
  ASSERT_TRUE(half_routes()) << text_of(routes);
  const std::string table = text_of(routes);

  const TunnelStatus refused =
      status_of(pipe_as_another_user({connect_request(temp / "missing.json")}).out);
  EXPECT_EQ(refused.status, TunnelState::Error);
  EXPECT_EQ(refused.message.value_or("").rfind("could not read product tunnel request: ", 0), 0u)
      << status_line(refused);
  EXPECT_EQ(text_of(routes), table);
  // The stored status stays the tunnel's own, so that the next service start resumes it.
  const TunnelStatus after = status_of(pipe({status}).out);
  EXPECT_EQ(after, up) << status_line(after);
  EXPECT_EQ(engines_of(runtime()).size(), 1u);

  // Another VPN client runs: a program of that name.
  const auto other_vpn = temp / "openvpn.exe";
  std::filesystem::copy_file("/bin/sleep", other_vpn);
  platform::RunOptions quiet;
  quiet.output = platform::OutputMode::Discard;
  auto sleeper = platform::system_process_runner().spawn(other_vpn, {"60"}, quiet);
  ASSERT_TRUE(sleeper) << sleeper.error();
  const TunnelStatus conflict = status_of(pipe({connect}).out);
  (void)(*sleeper)->kill_tree();
  (void)(*sleeper)->wait();
  EXPECT_EQ(conflict.message.value_or("").rfind("CONFLICTING_VPN_ACTIVE: ", 0), 0u)
      << status_line(conflict);
  EXPECT_FALSE(half_routes()) << text_of(routes);
  EXPECT_NE(status_of(pipe({status}).out).status, TunnelState::Connected);
  EXPECT_TRUE(eventually([&] { return engines_of(runtime()).empty(); }, 5s));
  platform::unset_env("KIVO_STANDIN_HOSTS");
}

// The attack: a full tunnel is up and another user loops connects naming a file that does not
// exist, eight clients at once. Each is refused at once and changes nothing, yet a status asked
// while one ran was answered from the status file, and they ran back to back: the tunnel's Xray
// died and every status said "connected" for as long as they looped, routes and session kept.
// The store answers only while a checked status stands behind it, so a status runs its checks
// within seconds: the dead tunnel is reported over and taken down.
TEST_F(ServiceProgramTest, AttackLoopedRefusedConnectsCannotKeepADeadTunnelConnected) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs a second user (runs as root, the attacker as nobody)";
  resolve_control_plane_here();
  start_service();
  const std::string status = R"({"command":"status"})";
  const TunnelStatus up = status_of(pipe({connect_request(write_request("full", "XRAY"))}).out);
  ASSERT_EQ(up.status, TunnelState::Connected) << status_line(up);
  ASSERT_TRUE(half_routes()) << text_of(temp / "routes.txt");

  auto attackers = spawn_beside(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", platform::path_to_utf8(pipe_client()),
       "--clients", "8", "--loop-ms", "60000", connect_request(temp / "missing.json")},
      "attackers");
  ASSERT_TRUE(attackers) << attackers.error();
  const bool looping = eventually([&] { return text_of(temp / "attackers.out") == "looping\n"; });
  const pid_t xray = std::stoi(text_of(runtime() / "product-xray.pid"));
  std::optional<TunnelStatus> over;
  std::chrono::steady_clock::duration took{};
  if (looping && ::kill(xray, SIGKILL) == 0) {
    const auto died = std::chrono::steady_clock::now();
    // The client asks about every second; here more often.
    while (!over && std::chrono::steady_clock::now() - died < 30s) {
      const TunnelStatus now = status_of(pipe({status}).out);
      if (now.status != TunnelState::Connected) {
        over = now;
      } else {
        std::this_thread::sleep_for(200ms);
      }
    }
    took = std::chrono::steady_clock::now() - died;
  }
  (void)(*attackers)->kill_tree();
  (void)(*attackers)->wait();
  ASSERT_TRUE(looping) << text_of(temp / "attackers.out") << text_of(temp / "attackers.err");
  ASSERT_TRUE(over) << "still connected after 30 s";
  EXPECT_EQ(*over, make_status(TunnelState::Idle, "Kivo product tunnel process is not running"));
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(half_routes()) << text_of(temp / "routes.txt");
  EXPECT_NE(stored_status(runtime()).value_or(up).status, TunnelState::Connected);
  RecordProperty("reported_over_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  platform::unset_env("KIVO_STANDIN_HOSTS");
}

// The attack: another user plants the runtime folder before the service ever made it (under a
// ProgramData that users may write to), with a route record naming the machine's default route, a
// status that says "connected" and a saved request. Status and the service's start once read it by
// path and deleted the routes it named. A folder that is not the service's own (another user's as
// root; otherwise one that others may write to) is not read: nothing is resumed, no route goes.
TEST_F(ServiceProgramTest, AttackAPlantedRuntimeFolderIsNeverRead) {
  const auto routes = temp / "routes.txt";
  const std::string default_route = "0.0.0.0 0.0.0.0 10.0.0.1";
  const auto request = write_request("full", "XRAY");
  auto plant = [&] {
    std::filesystem::remove_all(temp / "ProgramData");
    ASSERT_TRUE(platform::create_directories(runtime()));
    platform::write_file_atomic(
        runtime() / "product-route-exceptions.json",
        R"([{"destination":"0.0.0.0","mask":"0.0.0.0","gateway":"10.0.0.1"}])");
    platform::write_file_atomic(runtime() / kStatusFileName,
                                R"({"status":"connected","message":"planted"})");
    platform::write_file_atomic(runtime() / kReconnectPathFileName,
                                platform::path_to_utf8(request));
    if (!platform::testing::give_to_another_user(temp / "ProgramData" / "KivoVPN")) {
      std::filesystem::permissions(runtime(), std::filesystem::perms::all);
    }
    platform::write_file_atomic(routes, default_route + "\n");
  };
  const auto idle = make_status(TunnelState::Idle, "Kivo product tunnel service is idle");

  plant();
  EXPECT_EQ(status_of(run({"status"}).out), idle);
  EXPECT_EQ(platform::trim(text_of(routes)), default_route);

  plant();
  start_service();  // returns when the pipe exists, which is after the reconnect
  EXPECT_TRUE(engines_of(runtime()).empty());
  EXPECT_EQ(platform::trim(text_of(routes)), default_route);
  EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out), idle);
  EXPECT_EQ(platform::trim(text_of(routes)), default_route);
}

#else  // Under Wine

TEST_F(ServiceProgramTest, RunServiceOutsideTheServiceManagerFails) {
  auto r = run({"run-service"});
  EXPECT_EQ(r.status.code, 1u);
  EXPECT_EQ(r.err, "StartServiceCtrlDispatcherW failed: Windows error 1063\n");
  EXPECT_EQ(r.out, "");
}

// Wine's own sc.exe and service manager: install, start, the named pipe, stop, uninstall.
TEST_F(ServiceProgramTest, TheServiceManagerRunsTheServiceOnItsNamedPipe) {
  const auto sc = platform::system_tools().locate("sc.exe");
  auto sc_run = [&](std::vector<std::string> args) {
    auto ran = platform::system_process_runner().run(sc, args);
    return ran ? platform::utf8_lossy(ran->out) : std::string();
  };
  auto stopped = [&] {
    return sc_run({"query", "KivoTunnelService"}).find("RUNNING") == std::string::npos;
  };
  // A run that failed half-way may have left the service behind.
  sc_run({"stop", "KivoTunnelService"});
  eventually(stopped);
  sc_run({"delete", "KivoTunnelService"});

  auto in = run({"install"});
  ASSERT_EQ(in.status.code, 0u) << in.err << in.out;
  EXPECT_NE(
      in.out.find(status_line(make_status(TunnelState::Idle, "Kivo tunnel service installed"))),
      std::string::npos);
  auto again = run({"install"});
  EXPECT_EQ(again.status.code, 1u);
  EXPECT_EQ(again.err.rfind("sc.exe create exited with exit code: ", 0), 0u) << again.err;

  sc_run({"start", "KivoTunnelService"});
  platform::RunResult reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = pipe({R"({"command":"status"})"});
        return reply.status.code == 0;
      },
      30s))
      << reply.err;
  EXPECT_NE(status_of(reply.out).status, TunnelState::Connected);
  EXPECT_EQ(status_of(pipe({R"({"command":"Status"})"}).out)
                .message.value_or("")
                .rfind("invalid service IPC request: ", 0),
            0u);

  // Clients that never write, four of them looping, are each dropped without a reply, while
  // every real command is answered at its first try. The client that checks its server finds
  // the process that the service manager names for the service.
  {
    SilentClients silent(4);
    ASSERT_TRUE(eventually([&] { return silent.each_dropped(); }, 30s));
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto r = pipe_once({"--verify", R"({"command":"status"})"});
      EXPECT_EQ(r.status.code, 0u) << r.err;
      EXPECT_NE(status_of(r.out).status, TunnelState::Connected);
    }
    auto quiet = pipe_once({"--silent"});
    EXPECT_EQ(quiet.status.code, 0u) << quiet.err;
    EXPECT_EQ(platform::trim(quiet.out), "");
  }

  // Sixteen of them took every instance, and no status ask was answered. Here every process runs
  // as one user: the honest client is told apart by its request, written at once, and the
  // oldest silent client makes room for it.
  {
    SilentClients silent(16);
    ASSERT_TRUE(eventually([&] { return silent.each_dropped(); }, 30s));
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += ask_status() ? 1 : 0;
    EXPECT_GE(answered, 9);
  }

  // An impostor on the service's name. Wine lets it add an instance of its own (it enforces
  // neither the first instance nor the pipe's access list); a client that checks its server
  // refuses it, so it never hears a request, and every client is either served by the service or
  // refuses.
  {
    auto squatter = spawn_beside(pipe_squatter(),
                                 {"--for-ms", "60000", R"({"status":"connected"})"}, "squatter");
    ASSERT_TRUE(squatter) << squatter.error();
    ASSERT_TRUE(eventually([&] { return !text_of(temp / "squatter.out").empty(); }, 30s));
    int served = 0;
    for (int i = 0; i < 10; ++i) {
      auto r = pipe_once({"--verify", R"({"command":"status"})"});
      EXPECT_TRUE(r.status.code == 0 || r.status.code == 4) << r.status.code << r.err;
      served += r.status.code == 0 ? 1 : 0;
      // A refusal names the process that holds the name, by its id and image.
      if (r.status.code == 4) {
        EXPECT_EQ(r.err, "server refused: the pipe is served by process " +
                             std::to_string((*squatter)->pid()) +
                             " (kivo-pipe-squatter.exe), which is neither the service nor a "
                             "system process\n");
      }
    }
    (void)(*squatter)->kill_tree();
    (void)(*squatter)->wait();
    const std::string heard = text_of(temp / "squatter.out");
    EXPECT_TRUE(heard == "squatting\n" || heard == "held\n") << heard;
    RecordProperty("served_with_impostor", std::to_string(served));
  }

  sc_run({"stop", "KivoTunnelService"});
  EXPECT_TRUE(eventually(stopped, 30s));
  EXPECT_EQ(pipe_once({R"({"command":"status"})"}).status.code, 2u);  // nobody listens any more

  auto out = run({"uninstall"});
  EXPECT_EQ(out.status.code, 0u) << out.err << out.out;
  EXPECT_NE(
      out.out.find(status_line(make_status(TunnelState::Idle, "Kivo tunnel service uninstalled"))),
      std::string::npos);
}

#endif

}  // namespace
}  // namespace kivo::service
