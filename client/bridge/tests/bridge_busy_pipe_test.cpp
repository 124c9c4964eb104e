// Fault drill: a connect that waits on a tunnel service which takes the request and never
// answers. Meanwhile a burst of other commands must all be answered; only the state lock is
// shared with the connect, and it holds that lock only to mark and to record. Linux build: the
// bridge reads its commands from a FIFO, so the burst is sent once the connect is on the pipe.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "bridge_harness.hpp"
#include "kivo/platform/message_pipe.hpp"

namespace kivo::client::testing {
namespace {

using namespace std::chrono_literals;

// The service's pipe, held by a server that takes one client, reads its request and then says
// nothing until close() (which ends that client's wait with a closed pipe). Like the real
// service, it has no second instance while it holds the first.
class SilentPipeServer {
 public:
  SilentPipeServer() : server_(platform::system_pipe_server(platform::kTunnelServicePipeName)) {
    auto made = server_->create_instance(64 * 1024);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return;
    instance_ = std::move(*made);
    thread_ = std::thread([this] {
      if (instance_->wait_for_client() != platform::PipeConnect::Connected) return;
      auto read = instance_->read(64 * 1024, 10s);
      if (read.kind == platform::PipeRead::Kind::Data) {
        std::lock_guard lock(mutex_);
        request_ = read.bytes;
      }
    });
  }
  ~SilentPipeServer() { close(); }

  std::optional<std::string> request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }
  void close() {
    server_->stop_waiting();
    if (thread_.joinable()) thread_.join();
    instance_.reset();
  }

 private:
  std::unique_ptr<platform::PipeServer> server_;
  std::unique_ptr<platform::PipeInstance> instance_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::string> request_;
};

// The answers so far, by id; the bridge writes whole lines.
std::map<int, std::string> answers_in(const std::filesystem::path& file) {
  std::map<int, std::string> out;
  const std::string text = platform::read_file(file).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    auto line = json::parse_value(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (!line || !line->at("id").is_number_integer()) continue;
    const bool ok = line->contains("ok");
    out[line->at("id").get<int>()] =
        (ok ? "" : "err:") + json::dump_compact(line->at(ok ? "ok" : "err"));
  }
  return out;
}

TEST_F(BridgeTest, DrillCommandsAnswerWhileAConnectWaitsOnASilentService) {
  ClientCache seeded = started_state();
  seeded.vpnConfig = json::Value{{"server", {{"host", "127.0.0.1"}, {"port", 443}}},
                                 {"user", {{"uuid", "u"}}}};
  seeded.vpnConfigTransport = Transport::Xray;
  seed(seeded);

  SilentPipeServer service;
  const auto fifo = temp / "commands.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, so that the child's open for reading does not wait; the
  // bridge sees the end of its input when this end closes.
  const int commands = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(commands, 0);
  const platform::RunOptions options = bridge_io(fifo, "bridge");
  auto bridge = platform::system_process_runner().spawn(bridge_program(), {}, options);
  ASSERT_TRUE(bridge) << bridge.error();
  auto send = [&](const std::string& lines) {
    ASSERT_EQ(::write(commands, lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
  };

  send(call(0, "connect_tunnel") + "\n");
  ASSERT_TRUE(eventually([&] { return service.request().has_value(); }, 20s));
  EXPECT_NE(service.request()->find("\"connect\""), std::string::npos) << *service.request();

  // Fifty at once: reads, state changes, the back end, a refusal, and another tunnel command.
  // None of them changes the connection status.
  std::string burst;
  for (int id = 1; id <= 50; ++id) {
    const std::string app = "C:/Apps/app-" + std::to_string(id / 6 % 4) + ".exe";
    switch (id % 6) {
      case 0: burst += call(id, "get_app_state"); break;
      case 1: burst += call(id, "set_app_catalog_vpn", {{"appPath", app}, {"enabled", true}}); break;
      case 2: burst += call(id, "list_split_tunnel_rules"); break;
      case 3:
        burst += call(id, "list_connections", {{"filter", {{"includeUnhealthy", false}}}});
        break;
      case 4: burst += call(id, "get_tunnel_status"); break;
      default: burst += call(id, "select_connection", json::Value::object()); break;
    }
    burst += "\n";
  }
  const auto sent = std::chrono::steady_clock::now();
  send(burst);
  std::map<int, std::string> answered;
  ASSERT_TRUE(eventually(
      [&] {
        answered = answers_in(options.stdout_file);
        return answered.size() >= 50;
      },
      20s))
      << answered.size() << " of 50 answered";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  RecordProperty("burst_ms", std::to_string(took.count()));
  // Nobody waited for the connect: it is still on the pipe.
  EXPECT_EQ(answered.count(0), 0u);
  EXPECT_TRUE(service.request().has_value());
  for (int id = 1; id <= 50; ++id) {
    SCOPED_TRACE("id " + std::to_string(id));
    ASSERT_EQ(answered.count(id), 1u);
    const std::string& answer = answered[id];
    switch (id % 6) {
      case 0:
        EXPECT_EQ(cache_of(answer).connectionStatus, ConnectionStatus::Connecting);
        break;
      case 5:
        EXPECT_TRUE(answer.starts_with("err:")) << answer;
        break;
      default:
        EXPECT_FALSE(answer.starts_with("err:")) << answer;
    }
  }

  // The service goes away without a word: the connect ends with the pipe's error, recorded.
  service.close();
  ASSERT_EQ(::close(commands), 0);
  auto ended = (*bridge)->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << platform::read_file(options.stderr_file).value_or("");
  answered = answers_in(options.stdout_file);
  ASSERT_EQ(answered.count(0), 1u);
  const std::string& connect = answered[0];
  ASSERT_TRUE(connect.starts_with("err:")) << connect;
  const json::Value error = parse(connect.substr(4));
  EXPECT_TRUE(error.at("code").get<std::string>().starts_with("PRODUCT_TUNNEL_PIPE_")) << connect;
  const ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Error);
  EXPECT_EQ(stored.lastError, error.at("message").get<std::string>());
  EXPECT_EQ(stored.splitTunnelRules.size(), seeded.splitTunnelRules.size() + 4);
}

}  // namespace
}  // namespace kivo::client::testing
#endif
