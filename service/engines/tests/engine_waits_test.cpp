/*
 * Runs engine start, startup waits, log tails and port checks against fakes. The runner answers
 * commands, the clock records pauses, listeners and listener_table_error stand for the system's
 * port table, and FakeChild plays the engine process. Tests count the recorded pauses to see how
 * long a wait went on, and a callback on the clock changes the scene between two polls. Pauses add
 * up within a test, so a test with several waits notes the count beforehand and compares the
 * difference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/engines.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using platform::ExitStatus;
using platform::testing::FakeChild;
using platform::testing::ok_output;
using std::chrono::milliseconds;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::judged;
using testing::read_text;
using ::testing::SizeIs;
using testing::write_text;

// Reading error() from a result that holds a value is undefined behaviour, so success becomes a
// text of its own and a wrong success shows up as an ordinary mismatch.
std::string error_of(const std::expected<void, std::string>& result) {
  return result ? "<success>" : result.error();
}

class EngineWaitsTest : public testing::EngineFixture {
 protected:
  // route print shows the adapter while `adapter_up` holds.
  void route_print_shows_adapter(std::string name) {
    // The handler reads adapter_up through this at each call, so a test can change the answer
    // after installing it. The name is captured by value because the handler outlives this
    // function's parameter.
    runner.on_run([this, name](const platform::testing::RecordedCall&) {
      return ok_output(adapter_up ? "Interface List\r\n 12...00 ff " + name + "\r\n" : "IPv4\r\n");
    });
  }
  bool adapter_up = false;
  // The id matters to the port tests: a listener with 4242 is taken for this engine, one with
  // another id for a stranger.
  FakeChild child{4242};
};

TEST_F(EngineWaitsTest, StartEngineTruncatesLogsAndStartsHidden) {
  // Without truncation, text from an old run could turn up in the log tail reported for the new
  // one.
  write_text(runtime / "product-tuic-stdout.log", "old run\n");
  auto process = start_engine(ctx(), judged(ctx()), "engines/tuic.exe", {"-c", "cfg.json"},
                              "product-tuic-stdout.log", "product-tuic-stderr.log", "TUIC");
  ASSERT_TRUE(process.has_value()) << process.error();
  EXPECT_EQ(read_text(runtime / "product-tuic-stdout.log"), "");
  EXPECT_EQ(read_text(runtime / "product-tuic-stderr.log"), "");

  auto call = runner.calls().at(0);
  EXPECT_TRUE(call.spawned);
  EXPECT_EQ(call.line(), platform::path_to_utf8("engines/tuic.exe") + " -c cfg.json");
  EXPECT_EQ(call.options.output, platform::OutputMode::Files);
  EXPECT_EQ(call.options.stdout_file, runtime / "product-tuic-stdout.log");
  EXPECT_EQ(call.options.stderr_file, runtime / "product-tuic-stderr.log");
  EXPECT_EQ(call.options.stdin_mode, platform::StdinMode::Null);
  EXPECT_TRUE(call.options.hidden);
}

TEST_F(EngineWaitsTest, StartEngineFailures) {
  runner.on_spawn(
      [](const auto&) -> std::expected<std::unique_ptr<platform::ChildProcess>, std::string> {
        return std::unexpected(
            std::string("The system cannot find the file specified. (os error 2)"));
      });
  EXPECT_EQ(
      start_engine(ctx(), judged(ctx()), "x.exe", {}, "o.log", "e.log", "Hysteria2").error(),
      "could not start Hysteria2 engine: The system cannot find the file specified. (os error 2)");

  // Opening a folder as a log file fails without any change to permissions. The stdout log is free
  // here, so the failure can only come from stderr; the rest of the message is the system's, hence
  // the comparison of the beginning alone.
  std::filesystem::create_directories(runtime / "e2.log");  // a folder where the log should be
  auto blocked = start_engine(ctx(), judged(ctx()), "x.exe", {}, "o2.log", "e2.log", "TUIC");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("could not create TUIC stderr log: "));

  std::filesystem::create_directories(runtime / "o3.log");
  EXPECT_THAT(start_engine(ctx(), judged(ctx()), "x.exe", {}, "o3.log", "e3.log", "TUIC").error(),
              ::testing::StartsWith("could not create TUIC stdout log: "));
}

TEST_F(EngineWaitsTest, LogTail) {
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\r\n";
  write_text(runtime / "a.log", lines);
  std::string expected;
  for (int i = 6; i <= 25; ++i) expected += (i > 6 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(read_log_tail(ctx(), "a.log"), expected);

  // Blank lines at the end count among the twenty and are then trimmed away.
  write_text(runtime / "b.log", lines + "\n\n\n\n\n");
  expected.clear();
  // Twenty-five lines and five blank ones make thirty. The last twenty are 11 to 30, and trimming
  // the blank ones leaves 11 to 25.
  for (int i = 11; i <= 25; ++i) expected += (i > 11 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(read_log_tail(ctx(), "b.log"), expected);

  // The byte 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The whole log is
  // refused for it, including the good first line.
  write_text(runtime / "c.log", "ok\n\xC3\x28\n");
  EXPECT_EQ(read_log_tail(ctx(), "c.log"), "");
  EXPECT_EQ(read_log_tail(ctx(), "missing.log"), "");
}

TEST_F(EngineWaitsTest, CheckXrayStartupWaitsFiveSecondsThenSucceeds) {
  // The child never exits, and that alone counts as a successful start once 50 pauses of 100 ms
  // have passed.
  EXPECT_TRUE(check_xray_startup(ctx(), child).has_value());
  EXPECT_THAT(clock.sleeps(), SizeIs(50));
  EXPECT_THAT(clock.sleeps(), Each(Eq(milliseconds(100))));
}

TEST_F(EngineWaitsTest, EarlyExitCarriesExitStatusAndLogTail) {
  struct Case {
    const char* stdout_text;
    const char* stderr_text;
    std::string suffix;
  };
  // The cases cover the choice of log: stderr wins when both have text, stdout steps in when
  // stderr is empty, and a stderr of mere white space counts as empty, which leaves no suffix at
  // all.
  for (const auto& c : {
           Case{"started\n", "failed to open tun: access denied\n",
                ": failed to open tun: access denied"},
           Case{"only stdout\n", "", ": only stdout"},
           Case{"", "  \n", ""},
       }) {
    write_text(runtime / "product-xray-stdout.log", c.stdout_text);
    write_text(runtime / "product-xray-stderr.log", c.stderr_text);
    FakeChild exited(1);
    exited.exit_with(ExitStatus{0xC0000135u, false});
    EXPECT_EQ(check_xray_startup(ctx(), exited).error(),
              "Xray TUN engine exited during startup: exit code: 0xc0000135" + c.suffix);
    // The two statuses also cover both notations: 0xc0000135 is printed in hexadecimal, 23 in
    // decimal.
    exited.exit_with(ExitStatus{23, false});
    EXPECT_EQ(wait_for_tun_adapter(ctx(), exited).error(),
              "Xray TUN engine exited before adapter was ready: exit code: 23" + c.suffix);
  }
}

TEST_F(EngineWaitsTest, ExitAfterSomePollsAndStatusQueryFailure) {
  // The clock counts a pause before it calls back, so the child ends during the third one. The
  // next poll sees the exit, and no fourth pause follows.
  clock.on_sleep([&] {
    if (clock.sleeps().size() == 3) child.exit_with(ExitStatus{1, false});
  });
  EXPECT_EQ(check_xray_startup(ctx(), child).error(),
            "Xray TUN engine exited during startup: exit code: 1");
  EXPECT_THAT(clock.sleeps(), SizeIs(3));

  // A status query that fails is neither an exit nor a sign of life. Each wait reports it with its
  // own wording in front of the same system text.
  FakeChild broken(7);
  broken.fail_try_wait("Access is denied. (os error 5)");
  EXPECT_EQ(check_xray_startup(ctx(), broken).error(),
            "could not check Xray TUN startup: Access is denied. (os error 5)");
  EXPECT_EQ(wait_for_tun_adapter(ctx(), broken).error(),
            "could not check Xray TUN readiness: Access is denied. (os error 5)");
  EXPECT_EQ(wait_for_socks_port(ctx(), 18108, broken, "o.log", "e.log", "TUIC").error(),
            "could not check TUIC engine startup: Access is denied. (os error 5)");
}

TEST_F(EngineWaitsTest, TunAdapterAppears) {
  for (std::string name : {"KivoVPN-1700000000000", "Xray Tunnel"}) {
    adapter_up = false;
    // Without this, calls().at(0) below would still be the first round's command.
    runner.clear();
    route_print_shows_adapter(name);
    auto before = clock.sleeps().size();
    // Pauses of the first round stay in the clock, so the adapter is made to appear by the
    // difference: at the fourth pause of this round.
    clock.on_sleep([&] { adapter_up = clock.sleeps().size() - before >= 4; });
    ASSERT_TRUE(wait_for_tun_adapter(ctx(), child).has_value()) << name;
    EXPECT_EQ(clock.sleeps().size() - before, 4u);
    EXPECT_EQ(runner.calls().at(0).line(), tool("route") + " print");
    EXPECT_EQ(runner.calls().at(0).options.output, platform::OutputMode::Capture);
  }
}

TEST_F(EngineWaitsTest, TunAdapterNeverAppears) {
  route_print_shows_adapter("KivoVPN-1");
  EXPECT_EQ(wait_for_tun_adapter(ctx(), child).error(), "Xray TUN adapter did not become ready");
  // 120 pauses of 250 ms make a limit of thirty seconds, with one route print for each pause.
  EXPECT_THAT(clock.sleeps(), SizeIs(120));
  EXPECT_THAT(clock.sleeps(), Each(Eq(milliseconds(250))));
  EXPECT_THAT(runner.calls(), SizeIs(120));
}

TEST_F(EngineWaitsTest, TunInterfacePresentNeedsASuccessfulRoutePrint) {
  // The failed command's output does name the adapter, and still it must not count as present.
  runner.on_run([](const auto&) { return platform::testing::failed_output(1, "", "KivoVPN-1"); });
  EXPECT_FALSE(tun_interface_present(ctx()));
  runner.on_run([](const auto&) -> std::expected<platform::RunResult, std::string> {
    return std::unexpected(std::string("no route"));
  });
  EXPECT_FALSE(tun_interface_present(ctx()));
}

TEST_F(EngineWaitsTest, WaitForAdapterGone) {
  adapter_up = true;
  route_print_shows_adapter("KivoVPN-1");
  // The adapter stays up, so the wait has to give up by itself after 40 pauses of 250 ms, ten
  // seconds in all.
  wait_for_tun_interface_gone(ctx());
  EXPECT_THAT(clock.sleeps(), SizeIs(40));  // a pause after the fortieth look as well
  EXPECT_THAT(clock.sleeps(), Each(Eq(milliseconds(250))));

  clock.on_sleep([&] { adapter_up = false; });
  auto before = clock.sleeps().size();
  wait_for_tun_interface_gone(ctx());
  EXPECT_EQ(clock.sleeps().size() - before, 1u);
}

TEST_F(EngineWaitsTest, SocksPort) {
  // The listener carries the child's own id, which is what lets the wait succeed.
  clock.on_sleep([&] {
    if (clock.sleeps().size() == 2) listeners[18109] = {{4242, "hysteria.exe"}};
  });
  EXPECT_TRUE(wait_for_socks_port(ctx(), 18109, child, "o.log", "e.log", "Hysteria2").has_value());
  EXPECT_THAT(clock.sleeps(), SizeIs(2));

  clock.on_sleep(nullptr);
  auto before = clock.sleeps().size();
  // The listener on 18109 is still there, so this also shows that only the requested port counts.
  EXPECT_EQ(wait_for_socks_port(ctx(), 18108, child, "o.log", "e.log", "TUIC").error(),
            "TUIC engine did not open local SOCKS port 127.0.0.1:18108");
  EXPECT_EQ(clock.sleeps().size() - before, 60u);
  EXPECT_EQ(clock.sleeps().back(), milliseconds(100));

  write_text(runtime / "e.log", "bind: address already in use\n");
  FakeChild exited(9);
  exited.exit_with(ExitStatus{2, false});
  EXPECT_EQ(wait_for_socks_port(ctx(), 18108, exited, "o.log", "e.log", "TUIC").error(),
            "TUIC engine exited before opening local SOCKS port 127.0.0.1:18108: exit code: 2: "
            "bind: address already in use");
}

// The attack: another process listens on the engine's port, before the engine could bind it or
// beside it. Whatever connects there would reach that process, so the wait ends at once and the
// engine goes with it.
TEST_F(EngineWaitsTest, AttackAnotherProcessOnTheSocksPortEndsTheWaitAndTheEngine) {
  // Here held is the port's whole list of listeners and holder the wording expected for it: id and
  // name, the id alone when the name is empty, neither when the id is unknown. In the last case
  // the engine listens too, yet the stranger beside it decides.
  struct Case {
    std::vector<platform::PortListener> held;
    std::string holder;
  } cases[] = {
      {{{666, "evil.exe"}}, "process 666 (evil.exe)"},
      {{{666, ""}}, "process 666"},
      {{{std::nullopt, ""}}, "another process"},  // another user's, whose process we may not see
      {{{4242, "tuic.exe"}, {666, "evil.exe"}}, "process 666 (evil.exe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    FakeChild engine(4242);
    listeners[18108] = c.held;
    const auto before = clock.sleeps().size();
    EXPECT_EQ(error_of(wait_for_socks_port(ctx(), 18108, engine, "o.log", "e.log", "TUIC")),
              "TUIC engine could not use local SOCKS port 127.0.0.1:18108: held by " + c.holder);
    EXPECT_TRUE(engine.killed());
    // An unchanged count means the stranger was noticed at the first look, without a pause.
    EXPECT_EQ(clock.sleeps().size(), before);
  }
  // The last case's listeners are still in place, but a table that cannot be read gives its own
  // error and names no holder.
  listener_table_error = "the table is gone";
  EXPECT_EQ(error_of(wait_for_socks_port(ctx(), 18108, child, "o.log", "e.log", "TUIC")),
            "could not check TUIC engine startup: the table is gone");
}

TEST_F(EngineWaitsTest, AttackAPortHeldBeforeTheStartNamesItsHolder) {
  // Both ports go into one call and the second is the one held below, so the check has to look
  // beyond the first.
  const EnginePort ports[] = {{18082, "Xray split", kSocksPortRole},
                              {18089, "Xray split", kProbePortRole}};
  EXPECT_TRUE(check_engine_ports_free(ctx(), ports).has_value());
  // This check is given no child process, so the id 4242 earns no exemption here.
  listeners[18089] = {{4242, "evil.exe"}};
  EXPECT_EQ(error_of(check_engine_ports_free(ctx(), ports)),
            "Xray split engine could not use local HTTP probe port 127.0.0.1:18089: held by "
            "process 4242 (evil.exe)");
  // The message names the first port of the list, as reading the table already fails there.
  listener_table_error = "the table is gone";
  EXPECT_EQ(
      error_of(check_engine_ports_free(ctx(), ports)),
      "could not check Xray split engine local SOCKS port 127.0.0.1:18082: the table is gone");
}

}  // namespace
}  // namespace kivo::service
