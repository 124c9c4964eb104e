#pragma once
// A TunnelContext on fakes: scripted tools, virtual time, a scripted environment, known folders in
// a temporary folder, an in-memory registry, window list and process list, a reversible data
// protector, predictable UUIDs, a scripted pipe and scripted loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/creation_times.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/fake_data_protector.hpp"
#include "kivo/platform/testing/fake_environment.hpp"
#include "kivo/platform/testing/fake_known_folders.hpp"
#include "kivo/platform/testing/fake_process_list.hpp"
#include "kivo/platform/testing/fake_registry.hpp"
#include "kivo/platform/testing/fake_window_list.hpp"
#include "kivo/platform/testing/recording_runner.hpp"
#include "kivo/platform/testing/sequence_uuids.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client::testing {

using platform::RunResult;
using platform::testing::failed_output;
using platform::testing::ok_output;
using platform::testing::TempDir;

// Tools by their bare name, so recorded lines read "reg query ...".
class NamedTools final : public platform::ToolLocator {
 public:
  std::filesystem::path locate(std::string_view name) const override { return std::string(name); }
};

// One scripted pipe connection.
struct PipeScript {
  std::optional<std::string> open_error = std::nullopt;  // the pipe cannot be opened
  std::optional<std::string> write_error = std::nullopt;
  std::optional<std::string> read_error = std::nullopt;
  std::string reply = {};
  std::chrono::milliseconds delay{0};  // before the reply is read
  // Who the system says serves the pipe (by default a process running as SYSTEM).
  platform::PipeServerIdentity server = {4, true};
  std::optional<std::string> identity_error = std::nullopt;
};

// Hands out the scripted connections in order; after they run out every open fails as a pipe
// that does not exist. Records every request message.
class ScriptedPipe {
 public:
  void add(PipeScript script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void reply(std::string text) { add(PipeScript{.reply = std::move(text)}); }
  void unavailable(int times = 1) {
    for (int i = 0; i < times; ++i)
      add(PipeScript{.open_error = "The system cannot find the file"});
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int opens() const { return opens_; }
  std::vector<std::size_t> read_limits() const {
    std::lock_guard lock(mutex_);
    return read_limits_;
  }

  std::expected<std::unique_ptr<platform::PipeClient>, std::string> open(std::string_view name) {
    std::lock_guard lock(mutex_);
    ++opens_;
    names_.emplace_back(name);
    if (scripts_.empty()) return std::unexpected(std::string("no pipe"));
    PipeScript script = std::move(scripts_.front());
    scripts_.pop_front();
    if (script.open_error) return std::unexpected(*script.open_error);
    return std::make_unique<Client>(*this, std::move(script));
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  class Client final : public platform::PipeClient {
   public:
    Client(ScriptedPipe& owner, PipeScript script) : owner_(owner), script_(std::move(script)) {}
    std::expected<platform::PipeServerIdentity, std::string> server_identity() override {
      if (script_.identity_error) return std::unexpected(*script_.identity_error);
      return script_.server;
    }
    std::expected<void, std::string> write_message(std::string_view message) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.requests_.emplace_back(message);
      }
      if (script_.write_error) return std::unexpected(*script_.write_error);
      return {};
    }
    std::expected<std::string, std::string> read_once(std::size_t limit) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.read_limits_.push_back(limit);
      }
      if (script_.delay.count() > 0) std::this_thread::sleep_for(script_.delay);
      if (script_.read_error) return std::unexpected(*script_.read_error);
      return script_.reply.substr(0, limit);
    }

   private:
    ScriptedPipe& owner_;
    PipeScript script_;
  };

  mutable std::mutex mutex_;
  std::deque<PipeScript> scripts_;
  std::vector<std::string> requests_;
  std::vector<std::size_t> read_limits_;
  std::vector<std::string> names_;
  std::atomic<int> opens_{0};
};

// Answers the runner by the longest scripted prefix of the call's line ("tool arg arg"); a call
// that matches nothing exits with 0 and prints nothing.
class ToolScript {
 public:
  void on(std::string prefix, std::expected<RunResult, std::string> answer) {
    std::lock_guard lock(mutex_);
    answers_[std::move(prefix)] = std::move(answer);
  }
  std::expected<RunResult, std::string> answer(const std::string& line) const {
    std::lock_guard lock(mutex_);
    const std::expected<RunResult, std::string>* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [prefix, a] : answers_) {
      if (line.starts_with(prefix) && (best == nullptr || prefix.size() >= best_length)) {
        best = &a;
        best_length = prefix.size();
      }
    }
    return best ? *best : std::expected<RunResult, std::string>(RunResult{});
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::expected<RunResult, std::string>> answers_;
};

// The whole fake system and a context on it.
class FakeSystem {
 public:
  FakeSystem() {
    folders.set(platform::KnownFolder::RoamingAppData, temp / "roaming");
    folders.set(platform::KnownFolder::LocalAppData, temp / "local");
    runner.on_run([this](const platform::testing::RecordedCall& call) {
      return tools_script.answer(call.line());
    });
    pipe = std::make_shared<ScriptedPipe>();
  }

  TunnelContext ctx() {
    std::shared_ptr<ScriptedPipe> p = pipe;
    auto table = listeners;
    auto created = started;
    auto hidden = untold;
    return TunnelContext{
        .runner = runner,
        .tools = tools,
        .clock = clock,
        .sleeper = clock,
        .env = env,
        .folders = folders,
        .registry = registry,
        .windows = windows,
        .processes = processes,
        .protector = *active_protector,
        .uuids = uuids,
        .open_pipe = [p](std::string_view name) { return p->open(name); },
        .service_process_id = [pid = service_pid](std::string_view) { return pid; },
        .port_listeners = [table](std::uint16_t port)
            -> std::expected<std::vector<platform::PortListener>, std::string> {
          auto it = table->find(port);
          if (it == table->end()) return std::vector<platform::PortListener>{};
          return it->second;
        },
        .process_started = [created, hidden](std::uint32_t pid)
            -> std::expected<std::uint64_t, platform::CreationTimeError> {
          if (hidden->contains(pid)) return platform::testing::creation_untold();
          auto it = created->find(pid);
          if (it == created->end()) return platform::testing::no_such_process();
          return it->second;
        },
        .program_path = program_path,
        .pipe_timeout = pipe_timeout,
    };
  }

  std::filesystem::path roaming() const { return temp / "roaming" / "KivoVPN"; }
  std::filesystem::path runtime() const { return temp / "local" / "KivoVPN" / "runtime"; }
  std::filesystem::path state_file() const { return roaming() / "state.json"; }
  std::string state_text() const { return platform::read_file(state_file()).value_or(""); }
  // Creates a file (and its folders) so that something exists at the path.
  std::filesystem::path touch(const std::filesystem::path& path, std::string_view content = "") {
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(platform::write_file_atomic(path, content));
    return path;
  }
  std::vector<std::string> lines() const { return runner.lines(); }
  // The legacy Xray `pid` as the client records it, created at `created`, in the runtime folder;
  // the process runs with that creation time.
  void record_legacy_xray(std::uint32_t pid, std::uint64_t created = 1000) {
    touch(runtime() / "xray.started", std::to_string(pid) + " " + std::to_string(created));
    touch(runtime() / "xray.pid", std::to_string(pid));
    (*started)[pid] = created;
  }

  TempDir temp;
  platform::testing::RecordingRunner runner;
  NamedTools tools;
  platform::testing::FakeClock clock;
  platform::testing::FakeEnvironment env;
  platform::testing::FakeKnownFolders folders;
  platform::testing::FakeRegistry registry;
  platform::testing::FakeWindowList windows;
  platform::testing::FakeProcessList processes;
  platform::testing::FakeDataProtector protector;
  platform::DataProtector* active_protector = &protector;
  platform::testing::SequenceUuids uuids;
  ToolScript tools_script;
  std::shared_ptr<ScriptedPipe> pipe;
  // Who listens on each loopback port.
  std::shared_ptr<std::map<std::uint16_t, std::vector<platform::PortListener>>> listeners =
      std::make_shared<std::map<std::uint16_t, std::vector<platform::PortListener>>>();
  // When each running process was created; a process not named here does not run.
  std::shared_ptr<std::map<std::uint32_t, std::uint64_t>> started =
      std::make_shared<std::map<std::uint32_t, std::uint64_t>>();
  // Processes that may run but whose creation time the system will not tell.
  std::shared_ptr<std::set<std::uint32_t>> untold = std::make_shared<std::set<std::uint32_t>>();
  std::optional<std::filesystem::path> program_path;
  std::chrono::milliseconds pipe_timeout{5000};
  // The process the service manager names for the tunnel service; none: not running.
  std::optional<std::uint32_t> service_pid;
};

// The failure a test expects, to compare with a whole result (never .error() of a success).
inline std::unexpected<AppError> fails(std::string code, std::string message) {
  return std::unexpected(AppError{std::move(code), std::move(message)});
}
template <class T>
std::string code_of(const std::expected<T, AppError>& r) {
  return r ? "<success>" : r.error().code;
}
template <class T>
std::string message_of(const std::expected<T, AppError>& r) {
  return r ? "<success>" : r.error().message;
}

// A small valid state.
inline ClientCache sample_cache() {
  ClientCache c;
  c.deviceId = "11111111-2222-4333-8444-555555555555";
  return c;
}

// An XRAY connection configuration as the back end sends it.
inline json::Value xray_config() {
  return json::Value{{"server",
                      {{"host", "vpn.example.test"},
                       {"port", 443},
                       {"sni", "sni.example.test"},
                       {"fp", "firefox"},
                       {"realityPublicKey", "cHVibGlj"},
                       {"shortId", "0a1b"},
                       {"name", "Amsterdam 1"}}},
                     {"user", {{"uuid", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}}},
                     {"flow", "xtls-rprx-vision"}};
}

}  // namespace kivo::client::testing

namespace kivo::client {
inline void PrintTo(const AppError& e, std::ostream* os) {
  *os << e.code << ": " << e.message;
}
inline void PrintTo(const TunnelStatus& s, std::ostream* os) {
  *os << tunnel_status_to_json(s);
}
template <class T>
void PrintTo(const std::expected<T, AppError>& r, std::ostream* os) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      *os << "<success>";
    } else {
      *os << ::testing::PrintToString(*r);
    }
  } else {
    PrintTo(r.error(), os);
  }
}
}  // namespace kivo::client
