#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/testing/another_user.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using platform::testing::FakeChild;
using platform::testing::ok_output;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::judged;
using testing::read_text;
using testing::write_text;

// tasklist reports the ids in `alive`; taskkill ends them.
class StopEnginesTest : public testing::EngineFixture {
 protected:
  StopEnginesTest() {
    runner.on_run([this](const platform::testing::RecordedCall& call) {
      if (call.program == tool("taskkill")) {
        alive.erase(static_cast<std::uint32_t>(std::stoul(call.args.at(1))));
        return ok_output("");
      }
      if (call.program == tool("tasklist")) {
        std::string pid = call.args.at(1).substr(7);
        if (alive.contains(static_cast<std::uint32_t>(std::stoul(pid)))) {
          return ok_output("\"engine.exe\",\"" + pid + "\",\"Services\",\"0\",\"1 K\"\r\n");
        }
        return ok_output("INFO: No tasks are running which match the specified criteria.\r\n");
      }
      return ok_output("");  // route print: no adapter
    });
  }

  std::vector<std::string> kills() const {
    std::vector<std::string> out;
    for (const auto& call : runner.calls()) {
      if (call.program == tool("taskkill")) out.push_back(call.line());
    }
    return out;
  }

  std::set<std::uint32_t> alive;
};

TEST_F(StopEnginesTest, EndsEachEngineTreeAndRemovesItsPidFile) {
  write_engine_pid("xray", 1234, "+1234");
  write_engine_pid("hysteria", 77, " 77\r\n");
  images = {{1234, "xray.exe"}, {77, "HYSTERIA.EXE"}};
  alive = {1234, 77};

  ASSERT_TRUE(stop_engines(ctx(), open_runtime_dir(runtime)).has_value());
  auto taskkill = tool("taskkill");
  EXPECT_THAT(kills(), ElementsAre(taskkill + " /PID 1234 /T /F", taskkill + " /PID 77 /T /F"));
  for (const auto& call : runner.calls()) {
    if (call.program == taskkill) {
      EXPECT_EQ(call.options.output, platform::OutputMode::Discard);
      EXPECT_EQ(call.options.stdin_mode, platform::StdinMode::Null);
    }
  }
  for (const char* file : {"product-xray.pid", "product-xray.started", "product-hysteria.pid",
                           "product-hysteria.started"}) {
    EXPECT_FALSE(std::filesystem::exists(runtime / file)) << file;
  }
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(StopEnginesTest, WaitsUpToFiveSecondsForAnEngineThatOutlivesTheKill) {
  write_engine_pid("tuic", 500);
  images = {{500, "tuic.exe"}};
  runner.on_run([](const platform::testing::RecordedCall& call) {
    return ok_output(call.args.size() > 1 ? "\"tuic.exe\",\"500\"" : "");
  });
  ASSERT_TRUE(stop_engines(ctx(), open_runtime_dir(runtime)).has_value());
  EXPECT_EQ(clock.sleeps().size(), 50u);
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-tuic.pid"));
}

TEST_F(StopEnginesTest, BadPidFilesAreReportedAndTheOthersStillStopped) {
  write_text(runtime / "product-xray.pid", "12a");
  std::filesystem::create_directories(runtime / "product-tuic.pid");  // cannot be read as a file
  write_engine_pid("hysteria", 88);
  images = {{88, "hysteria-x86_64-pc-windows-msvc.exe"}};
  alive = {88};

  auto stopped = stop_engines(ctx(), open_runtime_dir(runtime));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(
      stopped.error(),
      ::testing::MatchesRegex("could not parse product Xray pid: .+; could not read TUIC pid: .+"));
  EXPECT_THAT(kills(), ElementsAre(tool("taskkill") + " /PID 88 /T /F"));
  EXPECT_EQ(read_text(runtime / "product-xray.pid"), "12a");  // the bad file stays
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-hysteria.pid"));
}

TEST_F(StopEnginesTest, NothingToStop) {
  ASSERT_TRUE(stop_engines(ctx(), open_runtime_dir(runtime)).has_value());
  EXPECT_THAT(kills(), IsEmpty());
  // Only the look for a leftover adapter ran.
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].line(), tool("route") + " print");
}

// The attack behind the last two: another user forks until a process of theirs is given a dead
// engine's id, and runs a program of the engine's name. It was created after the engine was, so
// it is not the engine. A pid file that recorded no creation time (an older service's) cannot
// tell it from the engine either, and names none.
TEST_F(StopEnginesTest, AStalePidFileNeverEndsAnotherProcess) {
  struct Case {
    const char* name;
    const char* image;  // of the process that has the id now; none: no process has it
    bool start_recorded;
  };
  const std::vector<Case> cases = {
      {"another program", "explorer.exe", true},
      {"no process at all", nullptr, true},
      {"a process of the engine's name, created later", "tuic.exe", true},
      {"an older service's pid file", "tuic.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    images.clear();
    started.clear();
    alive.clear();
    write_engine_pid("tuic", 4321);
    if (!c.start_recorded) std::filesystem::remove(runtime / "product-tuic.started");
    if (c.image != nullptr) {
      images[4321] = c.image;
      started[4321] = started_at(4321) + 1;  // created after the engine was recorded
      if (!c.start_recorded) started.erase(4321);
      alive = {4321};
    }

    ASSERT_TRUE(stop_engines(ctx(), open_runtime_dir(runtime)).has_value());
    EXPECT_THAT(kills(), IsEmpty());
    EXPECT_EQ(alive.contains(4321), c.image != nullptr);
    EXPECT_FALSE(std::filesystem::exists(runtime / "product-tuic.pid"));
    EXPECT_FALSE(std::filesystem::exists(runtime / "product-tuic.started"));
  }
}

// The runtime folder is judged before a pid file of it is read: one that others may write to, or
// another user's, names no engine of the service's.
TEST_F(StopEnginesTest, APidFileInAFolderThatIsNotTheServicesOwnEndsNothing) {
  write_engine_pid("xray", 1234);
  images = {{1234, "xray.exe"}};
  alive = {1234};
#ifdef _WIN32
  // Wine keeps no mode: the folder is another user's there.
  if (!platform::testing::give_to_another_user(runtime)) {
    GTEST_SKIP() << "another user's folder takes root under Wine to stage";
  }
#else
  std::filesystem::permissions(runtime, std::filesystem::perms::all);
#endif

  ASSERT_TRUE(stop_engines(ctx(), open_runtime_dir(runtime)).has_value());
  EXPECT_THAT(kills(), IsEmpty());
  EXPECT_EQ(read_text(runtime / "product-xray.pid"), "1234");  // another's file is left alone
}

TEST_F(StopEnginesTest, EngineFromItsVariableIsKnownByThatFileName) {
  platform::set_env("KIVO_XRAY_PATH",
                    platform::path_to_utf8(temp.path() / "opt" / "Xray-Custom.exe"));
  images = {{9, "xray-custom.exe"}};
  EXPECT_TRUE(engine_process_matches(ctx(), engine_spec(EngineKind::Xray), 9, started_at(9)));
  EXPECT_FALSE(engine_process_matches(ctx(), engine_spec(EngineKind::Tuic), 9, started_at(9)));
  platform::unset_env("KIVO_XRAY_PATH");
  EXPECT_FALSE(engine_process_matches(ctx(), engine_spec(EngineKind::Xray), 9, started_at(9)));
}

TEST(ParsePid, Cases) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  for (const auto& c :
       {Case{"1234", 1234}, Case{"+1234", 1234}, Case{" 42\n", 42}, Case{"4294967295", 4294967295u},
        Case{"4294967296", std::nullopt}, Case{"12a", std::nullopt}, Case{"", std::nullopt},
        Case{"+", std::nullopt}, Case{"-1", std::nullopt}, Case{"++1", std::nullopt}}) {
    auto pid = parse_pid(c.text);
    EXPECT_EQ(pid ? std::optional(*pid) : std::nullopt, c.pid) << c.text;
    if (!c.pid) {
      EXPECT_FALSE(pid.error().empty());
    }
  }
}

TEST_F(StopEnginesTest, PidFileThatCannotBeWrittenEndsTheEngine) {
  FakeChild child(321);
  images[321] = "tuic.exe";
  ASSERT_TRUE(
      write_engine_pid_file(ctx(), judged(ctx()), engine_spec(EngineKind::Tuic), child, "TUIC")
          .has_value());
  EXPECT_EQ(read_text(runtime / "product-tuic.pid"), "321");
  EXPECT_EQ(read_text(runtime / "product-tuic.started"), std::to_string(started_at(321)));
  EXPECT_FALSE(child.killed());

  std::filesystem::create_directories(runtime / "product-xray.started");
  auto written =
      write_engine_pid_file(ctx(), judged(ctx()), engine_spec(EngineKind::Xray), child, "Xray TUN");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), ::testing::StartsWith("could not write Xray TUN pid: "));
  EXPECT_TRUE(child.killed());

  // Nor can an engine whose creation time cannot be had be told from a later process of its id.
  FakeChild unknown(654);
  times_unknown.insert(654);
  written = write_engine_pid_file(ctx(), judged(ctx()), engine_spec(EngineKind::Hysteria), unknown,
                                  "Hysteria2");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            "could not write Hysteria2 pid: the engine process's creation time cannot be read");
  EXPECT_TRUE(unknown.killed());
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-hysteria.pid"));
}

}  // namespace
}  // namespace kivo::service
