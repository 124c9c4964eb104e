// The stand-ins against real processes: they see only what their own run started, so tests that
// run at once, and another run of the product on the machine, never meet each other's engines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = kivo::platform;
using platform::testing::TempDir;

const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

constexpr const char* kTunConfig =
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"KivoVPN"}}]})";
constexpr const char* kSocksConfig = R"({"inbounds":[{"protocol":"socks","tag":"socks-in"}]})";

bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

class StandinRuns : public ::testing::Test {
 protected:
  ~StandinRuns() override {
    for (auto& engine : engines_) {
      (void)engine->kill_tree();
      (void)engine->wait();
    }
    for (const char* name : {"KIVO_STANDIN_RUN", "KIVO_STANDIN_ROUTE_STATE", "KIVO_STANDIN_XRAY"}) {
      platform::unset_env(name);
    }
  }

  // The environment a run's programs inherit: its name and its routing table.
  static void enter(const TempDir& run) {
    platform::set_env("KIVO_STANDIN_RUN", platform::path_to_utf8(run.path()));
    platform::set_env("KIVO_STANDIN_ROUTE_STATE", platform::path_to_utf8(run / "routes.txt"));
    platform::set_env("KIVO_STANDIN_LIFETIME", "60");
    platform::unset_env("KIVO_STANDIN_XRAY");
  }

  // An Xray of the run that `enter` chose last, from `program`, with `config`.
  platform::ChildProcess& start_xray(const std::filesystem::path& program, const TempDir& run,
                                     const char* config) {
    const auto file = run / ("xray-" + std::to_string(engines_.size()) + ".json");
    EXPECT_TRUE(platform::write_file_atomic(file, config));
    platform::RunOptions quiet;
    quiet.output = platform::OutputMode::Discard;
    auto spawned = platform::system_process_runner().spawn(
        program, {"run", "-config", platform::path_to_utf8(file)}, quiet);
    EXPECT_TRUE(spawned) << spawned.error();
    engines_.push_back(std::move(*spawned));
    return *engines_.back();
  }

  static platform::RunResult tool(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) {
    auto ran = platform::system_process_runner().run(program, args);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(platform::RunResult{{255, false}, {}, {}});
  }
  static bool adapter_shown() {
    return tool(kBuild / "service-standins" / "route", {"print"}).out.find("Xray Tunnel") !=
           std::string::npos;
  }
  static std::string tasklist(const std::string& filter) {
    return tool(kBuild / "standin-tools" / "tasklist", {"/FI", filter, "/FO", "CSV", "/NH"}).out;
  }
  static bool listed(std::uint32_t pid) {
    return tasklist("IMAGENAME eq xray.exe").find("\"" + std::to_string(pid) + "\"") !=
           std::string::npos;
  }
  static bool running(platform::ChildProcess& process) {
    auto ended = process.try_wait();
    return ended && !ended->has_value();
  }

  TempDir ours, theirs;

 private:
  std::vector<std::unique_ptr<platform::ChildProcess>> engines_;
};

// Another run's Xray of the same name with a TUN inbound, started from a folder of its own: here it
// makes no adapter, is not listed and cannot be ended, while it is all three to its own run.
TEST_F(StandinRuns, AnotherRunsEngineIsNeitherSeenNorEnded) {
  const auto copy = theirs / "xray.exe";
  std::filesystem::copy_file(kBuild / "standins" / "xray.exe", copy);
  enter(theirs);
  auto& foreign = start_xray(copy, theirs, kTunConfig);
  ASSERT_TRUE(eventually(adapter_shown));
  ASSERT_TRUE(listed(foreign.pid()));

  enter(ours);
  EXPECT_FALSE(adapter_shown());
  EXPECT_FALSE(listed(foreign.pid()));
  EXPECT_EQ(tasklist("PID eq " + std::to_string(foreign.pid())),
            "INFO: No tasks are running which match the specified criteria.\r\n");
  const auto kill = tool(kBuild / "standin-tools" / "taskkill",
                         {"/PID", std::to_string(foreign.pid()), "/T", "/F"});
  EXPECT_EQ(kill.status.code, 128u);
  EXPECT_TRUE(running(foreign));

  auto& own = start_xray(kBuild / "standins" / "xray.exe", ours, kTunConfig);
  EXPECT_TRUE(eventually(adapter_shown));
  EXPECT_TRUE(listed(own.pid()));
  EXPECT_FALSE(listed(foreign.pid()));
  EXPECT_EQ(
      tool(kBuild / "standin-tools" / "taskkill", {"/PID", std::to_string(own.pid()), "/T", "/F"})
          .status.code,
      0u);
  (void)own.wait();
  EXPECT_FALSE(adapter_shown());
  EXPECT_TRUE(running(foreign));
}

// The adapter is the TUN inbound's: an Xray without one makes none, and it goes with its process.
TEST_F(StandinRuns, TheAdapterLivesWithItsOwnTunXray) {
  enter(ours);
  auto& socks = start_xray(kBuild / "standins" / "xray.exe", ours, kSocksConfig);
  ASSERT_TRUE(eventually([&] { return listed(socks.pid()); }));
  EXPECT_FALSE(adapter_shown());

  auto& tun = start_xray(kBuild / "standins" / "xray.exe", ours, kTunConfig);
  EXPECT_TRUE(eventually(adapter_shown));
  (void)tun.kill_tree();
  (void)tun.wait();
  EXPECT_FALSE(adapter_shown());
}

}  // namespace
