// Fault drill: the client process ended without warning (SIGKILL on Linux, TerminateJobObject on
// Windows) at random moments while a stream of state-changing commands runs. Whenever it dies,
// state.json must hold one whole record that the next start reads, its protected values intact.
#include <random>

#include "bridge_harness.hpp"

namespace kivo::client::testing {
namespace {

using namespace std::chrono_literals;

// The kill comes at a random moment after the first answer, while the saves go on.
#ifdef _WIN32
// A process start under Wine takes a good part of a second: fewer kills.
constexpr int kKills = 20;
constexpr int kMaxDelayMs = 100;
#else
constexpr int kKills = 200;
constexpr int kMaxDelayMs = 30;
#endif

// Waits, looking every millisecond, until the process has written its first answer or ended.
void wait_for_first_answer(platform::ChildProcess& child, const std::filesystem::path& answers) {
  std::error_code ec;
  for (auto waited = 0ms; waited < 30s; waited += 1ms) {
    if (std::filesystem::file_size(answers, ec) > 0 && !ec) return;
    auto ended = child.try_wait();
    if (!ended || *ended) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Commands that each change and save the state without the back end: the tunnel mode, and the
// catalogue's rules for a few applications switched between the tunnel and the direct path.
std::string command_stream(int lines) {
  static const char* const kModes[] = {"split", "full"};
  std::string input;
  for (int i = 0; i < lines; ++i) {
    if (i % 2 == 0) {
      input += call(i, "set_tunnel_mode", {{"tunnelMode", kModes[i / 2 % 2]}});
    } else {
      const std::string app = "C:/Apps/app-" + std::to_string(i / 2 % 5) + ".exe";
      input += call(i, "set_app_catalog_vpn", {{"appPath", app}, {"enabled", i / 2 % 3 == 0}});
    }
    input += "\n";
  }
  return input;
}

TEST_F(BridgeTest, DrillKilledWhileSavingLeavesAWholeStateFile) {
  ClientCache seeded = started_state();
  seeded.token = "sess-drill";
  seeded.vpnConfig = json::Value{{"server", {{"host", "127.0.0.1"}, {"port", 443}}}};
  seeded.vpnConfigTransport = Transport::Xray;
  seed(seeded);

  const auto input = temp / "commands.txt";
  ASSERT_TRUE(platform::write_file_atomic(input, command_stream(120)));
  const platform::RunOptions options = bridge_io(input, "killed");

  const unsigned seed_value = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed_value));
  std::mt19937 random(seed_value);
  std::uniform_int_distribution<int> delay(0, kMaxDelayMs);
  int finished = 0;
  int changed = 0;  // kills after which the file differs from the one before
  std::string last = state_bytes();
  for (int kill = 0; kill < kKills; ++kill) {
    auto child = platform::system_process_runner().spawn(bridge_program(), {}, options);
    ASSERT_TRUE(child) << child.error();
    wait_for_first_answer(**child, options.stdout_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ASSERT_TRUE((*child)->kill_tree());
    auto ended = (*child)->wait();
    ASSERT_TRUE(ended) << ended.error();
    if (ended->success()) ++finished;

    SCOPED_TRACE("after kill " + std::to_string(kill + 1));
    auto stored = read_state_file(system_tunnel_context(), state_path());
    ASSERT_TRUE(stored) << stored.error().message << "\n" << state_bytes();
    // The same record, its protected values still readable.
    EXPECT_EQ(stored->deviceId, seeded.deviceId);
    EXPECT_EQ(stored->token, seeded.token);
    EXPECT_EQ(stored->vpnConfig, seeded.vpnConfig);
    EXPECT_LE(stored->splitTunnelRules.size(), 5u + seeded.splitTunnelRules.size());
    if (HasFailure()) break;
    const std::string bytes = state_bytes();
    if (bytes != last) ++changed;
    last = bytes;
  }
  // The kills must land while the commands run: after the first saves, before the last answer.
  RecordProperty("changed", changed);
  EXPECT_GT(changed, kKills / 4);
  EXPECT_LT(finished, kKills / 2);

  // The next start reads what the last kill left.
  const std::string answer = run_one("get_app_state");
  ASSERT_FALSE(answer.starts_with("err:")) << answer;
  EXPECT_EQ(cache_of(answer), state());
}

}  // namespace
}  // namespace kivo::client::testing
