#pragma once
// kivo-client-bridge run as a process: the input lines go in as a file, the answer lines come
// back parsed. Each test has folders of its own (Linux: XDG folders under a temporary folder;
// Windows: the KivoVPN folders of the test's own Wine prefix, emptied first) and its own path
// prefix on the sandbox back end, so the requests it caused can be told from the others.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/sockets.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "sandbox.hpp"

namespace kivo::client::testing {

inline const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

#ifdef _WIN32
inline constexpr std::string_view kExe = ".exe";
#else
inline constexpr std::string_view kExe = "";
#endif

inline std::filesystem::path bridge_program() {
  return kBuild / "client" / "bridge" / ("kivo-client-bridge" + std::string(kExe));
}

// An origin on a loopback port where nobody listens.
inline std::string unreachable_origin() {
  auto listener = platform::tcp_listen({"127.0.0.1", 0, false}, 1);
  const int port = listener ? *platform::local_port(*listener) : 1;
  return "http://127.0.0.1:" + std::to_string(port);
}

inline json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(json::Value());
}

// Polls every 50 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Marks a file as written a day ago and answers that time, so that a later write shows.
inline std::filesystem::file_time_type age(const std::filesystem::path& path) {
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  return std::filesystem::last_write_time(path);
}

// A ClientCache answered by a command.
inline ClientCache cache_of(std::string_view answer) {
  auto cache = parse_client_cache(answer);
  EXPECT_TRUE(cache) << answer;
  return cache.value_or(ClientCache{});
}

// One invocation line.
inline std::string call(const json::Value& id, std::string_view cmd,
                        const json::Value& args = json::Value::object()) {
  return json::dump_compact(json::Value{{"id", id}, {"cmd", std::string(cmd)}, {"args", args}});
}

struct BridgeResult {
  platform::ExitStatus status;
  std::vector<std::string> lines;  // standard output, one answer a line, in order
  std::string err;

  // What the call with this id resolved with, as the bridge wrote it, or "err:" and what it was
  // rejected with; the first answer with that id counts.
  std::string outcome(const json::Value& id) const {
    const std::string head = "{\"id\":" + json::dump_compact(id) + ",";
    for (const auto& line : lines) {
      if (!line.starts_with(head) || !line.ends_with('}')) continue;
      std::string_view rest = std::string_view(line).substr(head.size());
      rest.remove_suffix(1);
      if (rest.starts_with("\"ok\":")) return std::string(rest.substr(5));
      if (rest.starts_with("\"err\":")) return "err:" + std::string(rest.substr(6));
    }
    ADD_FAILURE() << "no answer for id " << json::dump_compact(id);
    return "none";
  }
};

// A recorded request with the test's prefix taken off its path.
struct Request {
  std::string method;
  std::string target;
  std::string body;
  RecordedRequest raw;

  // "POST /auth/device {}" or "GET /auth/session".
  std::string line() const { return method + " " + target + (body.empty() ? "" : " " + body); }
  // The value of a header sent once; "<none>" or "<n times>" otherwise.
  std::string header(std::string_view name) const {
    auto values = raw.header(name);
    if (values.empty()) return "<none>";
    if (values.size() > 1) return "<" + std::to_string(values.size()) + " times>";
    return values.front();
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
#ifdef _WIN32
    // The test's own Wine prefix: its known folders are this program's alone.
    std::filesystem::remove_all(roaming());
    std::filesystem::remove_all(local());
#else
    set("XDG_CONFIG_HOME", temp / "roaming");
    set("XDG_DATA_HOME", temp / "local");
    // No tunnel service answers on this pipe unless a test starts one.
    std::filesystem::create_directories(temp / "pipe");
    set("KIVO_PIPE_DIR", temp / "pipe");
#endif
    for (const char* name : {"KIVO_TUNNEL_SERVICE_PATH", "KIVO_XRAY_PATH",
                             "KIVO_ENABLE_LEGACY_PROXY", "KIVO_BUILD_DIR"}) {
      platform::unset_env(name);
    }
    use_origin(Sandbox::get().http_origin(prefix_));
  }

  static void set(std::string_view name, const std::filesystem::path& value) {
    platform::set_env(name, platform::path_to_utf8(value));
  }
  static void use_origin(const std::string& origin) {
    platform::set_env("KIVO_API_BASE_URL", origin);
  }

  static std::filesystem::path roaming() {
    return platform::known_folder(platform::KnownFolder::RoamingAppData).value() / "KivoVPN";
  }
  static std::filesystem::path local() {
    return platform::known_folder(platform::KnownFolder::LocalAppData).value() / "KivoVPN";
  }
  static std::filesystem::path state_path() {
    return roaming() / "state.json";
  }
  static std::filesystem::path runtime() {
    return local() / "runtime";
  }
  static std::filesystem::path manifest_path() {
    return roaming() / "partner-attribution.json";
  }
  static void write_manifest(std::string_view bytes) {
    std::filesystem::create_directories(roaming());
    ASSERT_TRUE(platform::write_file_atomic(manifest_path(), bytes));
  }
  // What the tunnel service reports when no service program is found: the client runtime
  // folder's status file.
  static void write_service_status(std::string_view status_json) {
    std::filesystem::create_directories(runtime());
    ASSERT_TRUE(platform::write_file_atomic(runtime() / "product-tunnel-status.json", status_json));
  }

  // What a bridge started by a test reads (a file, or a FIFO), and where its answers and errors
  // go: `<name>.out` and `<name>.err` in the test's folder.
  platform::RunOptions bridge_io(const std::filesystem::path& input, std::string_view name) const {
    platform::RunOptions options;
    options.stdin_mode = platform::StdinMode::File;
    options.stdin_file = input;
    options.output = platform::OutputMode::Files;
    options.stdout_file = temp / (std::string(name) + ".out");
    options.stderr_file = temp / (std::string(name) + ".err");
    return options;
  }

  // Runs the bridge with these input lines (each ends with a line feed).
  BridgeResult run(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    return run_raw(input);
  }
  BridgeResult run_raw(std::string_view input) {
    const std::string n = std::to_string(runs_++);
    const auto in = temp / ("input-" + n + ".txt");
    EXPECT_TRUE(platform::write_file_atomic(in, input));
    // Output to files, not pipes: under Wine a console helper of the child may hold a pipe open
    // after the child ended.
    platform::RunOptions options;
    options.stdin_mode = platform::StdinMode::File;
    options.stdin_file = in;
    options.output = platform::OutputMode::Files;
    options.stdout_file = temp / ("output-" + n + ".txt");
    options.stderr_file = temp / ("errors-" + n + ".txt");
    auto ran = platform::system_process_runner().run(bridge_program(), {}, options);
    if (!ran) {
      // Under a heavily loaded Wine a process start now and then fails with an internal error;
      // the program did not run at all, so one more start changes nothing for the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ran = platform::system_process_runner().run(bridge_program(), {}, options);
    }
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return {};
    BridgeResult result{ran->status, {}, platform::read_file(options.stderr_file).value_or("")};
    const std::string out = platform::read_file(options.stdout_file).value_or("");
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      result.lines.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    EXPECT_TRUE(result.status.success()) << platform::exit_status_text(result.status) << "\n"
                                         << result.err;
    return result;
  }
  // The one answer of a single call.
  std::string run_one(std::string_view cmd, const json::Value& args = json::Value::object()) {
    return run({call(1, cmd, args)}).outcome(1);
  }

  static std::string state_bytes() {
    return platform::read_file(state_path()).value_or("");
  }
  static ClientCache state() {
    auto cache = read_state_file(system_tunnel_context(), state_path());
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
    return cache.value_or(ClientCache{});
  }
  static void seed(const ClientCache& cache) {
    auto saved = save_state(system_tunnel_context(), cache);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // The state exactly as a first start leaves it (new device id, default rules).
  ClientCache started_state() {
    run({});
    return state();
  }

  // The requests of this test, in the order the sandbox received them.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (auto& r : Sandbox::get().requests()) {
      if (!r.path.starts_with(prefix_ + "/")) continue;
      out.push_back({r.method, r.target.substr(prefix_.size()), r.body, r});
    }
    return out;
  }
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.line());
    return out;
  }

  platform::testing::TempDir temp;
  std::string prefix_;

 private:
  int runs_ = 0;
};

}  // namespace kivo::client::testing
