// Real child processes: the childprobe program built beside these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <vector>

namespace kivo::platform {
namespace {

using testing::TempDir;

std::filesystem::path probe() {
  std::string path = KIVO_CHILDPROBE;
#ifdef _WIN32
  // The build names it by its host path; under Wine the host's root is drive Z:.
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
#endif
  return path_from_utf8(path);
}

std::string hex_lines(const std::vector<std::string>& args) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto& a : args) {
    for (unsigned char c : a) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    out += '\n';
  }
  return out;
}

RunResult run_probe(const std::vector<std::string>& args, const RunOptions& options = {}) {
  auto result = system_process_runner().run(probe(), args, options);
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result.value_or(RunResult{});
}

// A process is gone once it has ended (a zombie left to the system's reaper counts as ended).
bool process_running(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
#endif
}

void end_process(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h != nullptr) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Bounded polls for things that happen in another process.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST(Process, ArgumentsArriveByteForByte) {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "C:\\embedded\\back\\slash",
      "trailing\\",
      "trailing space\\",
      "two trailing\\\\",
      "slash before quote\\\"x",
      "\\\\server\\share",
      "--flag=a b",
      "\xD0\x9A\xD0\xB8\xD0\xB2\xD0\xBE \xE6\x96\x87\xE5\xAD\x97 \xF0\x9F\x98\x80",
  };
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  const RunResult result = run_probe(call);
  EXPECT_TRUE(result.status.success()) << exit_status_text(result.status);
  EXPECT_EQ(result.out, hex_lines(args));
  EXPECT_EQ(result.err, "");
}

TEST(Process, CapturesBothStreamsAndExitCodes) {
  const RunResult result = run_probe({"out:to stdout\n", "err:to stderr", "exit:3"});
  EXPECT_EQ(result.out, "to stdout\n");
  EXPECT_EQ(result.err, "to stderr");
  EXPECT_EQ(result.status, (ExitStatus{3, false}));
  EXPECT_EQ(exit_status_text(result.status), "exit code: 3");

  EXPECT_EQ(run_probe({"stdin"}).out, "stdin:0\n");  // standard input is the null device
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "in.txt", "line one\r\nline two\x1a\n"));
  RunOptions from_file;
  from_file.stdin_mode = StdinMode::File;
  from_file.stdin_file = dir / "in.txt";
  EXPECT_EQ(run_probe({"stdin"}, from_file).out, "stdin:20\n");  // every byte, as it stands
  from_file.stdin_file = dir / "missing.txt";
  EXPECT_FALSE(system_process_runner().run(probe(), {"stdin"}, from_file));
#ifdef _WIN32
  const RunResult crash = run_probe({"exit:0xC0000005"});
  EXPECT_EQ(crash.status.code, 0xC0000005u);
  EXPECT_EQ(exit_status_text(crash.status), "exit code: 0xc0000005");
#else
  EXPECT_EQ(run_probe({"exit:255"}).status, (ExitStatus{255, false}));
#endif
}

TEST(Process, LargeOutputOnBothStreamsAtOnce) {
  // Far beyond any pipe buffer: a reader that finishes one stream first would never return.
  const std::size_t size = 4 * 1024 * 1024;
  const RunResult result = run_probe({"bulk:" + std::to_string(size)});
  EXPECT_TRUE(result.status.success());
  EXPECT_EQ(result.out.size(), size);
  EXPECT_EQ(result.err.size(), size);
  EXPECT_EQ(result.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result.err.find_first_not_of('e'), std::string::npos);
}

TEST(Process, OutputToFilesAndToTheNullDevice) {
  TempDir dir;
  const auto out = dir / "engine-out.log";
  const auto err = dir / "engine-err.log";
  ASSERT_TRUE(write_file_atomic(out, "old content that must go away"));
  RunOptions files;
  files.output = OutputMode::Files;
  files.stdout_file = out;
  files.stderr_file = err;
  const RunResult result = run_probe({"out:O1", "err:E1", "out:O2"}, files);
  EXPECT_TRUE(result.status.success());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(out).value_or("?"), "O1O2");
  EXPECT_EQ(read_file(err).value_or("?"), "E1");

  RunOptions shared = files;
  shared.stderr_file = out;
  run_probe({"out:A", "err:B", "out:C"}, shared);
  EXPECT_EQ(read_file(out).value_or("?"), "ABC");

  RunOptions bad = files;
  bad.stdout_file = dir / "missing-folder" / "out.log";
  EXPECT_FALSE(system_process_runner().run(probe(), {"out:x"}, bad));

  RunOptions discard;
  discard.output = OutputMode::Discard;
  const RunResult discarded = run_probe({"bulk:300000", "exit:7"}, discard);
  EXPECT_EQ(discarded.status.code, 7u);
  EXPECT_EQ(discarded.out, "");

  RunOptions inherit;
  inherit.stdin_mode = StdinMode::Inherit;
  inherit.output = OutputMode::Inherit;
  EXPECT_EQ(run_probe({"exit:4"}, inherit).status.code, 4u);
}

TEST(Process, MissingProgramIsAStartError) {
  TempDir dir;
  auto run = system_process_runner().run(dir / "no-such-program.exe", {});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("(os error "), std::string::npos) << run.error();
  RunOptions discard;
  discard.output = OutputMode::Discard;
  EXPECT_FALSE(system_process_runner().spawn(dir / "no-such-program.exe", {}, discard));
  EXPECT_FALSE(system_process_runner().spawn(probe(), {}, RunOptions{}));  // capture needs run()
}

TEST(Process, SpawnedChildIsPolledAndWaited) {
  RunOptions discard;
  discard.output = OutputMode::Discard;
  auto child = system_process_runner().spawn(probe(), {"sleep:400", "exit:5"}, discard);
  ASSERT_TRUE(child) << child.error();
  EXPECT_NE((*child)->pid(), 0u);
  auto early = (*child)->try_wait();
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, std::nullopt);
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (ExitStatus{5, false}));
  auto late = (*child)->try_wait();
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (std::optional<ExitStatus>(ExitStatus{5, false})));
}

TEST(Process, KillTreeEndsChildAndGrandchild) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  RunOptions discard;
  discard.output = OutputMode::Discard;
  auto child = system_process_runner().spawn(
      probe(), {"grandchild:" + path_to_utf8(pid_file), "sleep:600000"}, discard);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(eventually([&] { return path_exists(pid_file); }));
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_file(pid_file).value()));
  EXPECT_TRUE(process_running(grandchild));
  EXPECT_EQ(process_image_name(grandchild), process_image_name((*child)->pid()));

  ASSERT_TRUE((*child)->kill_tree());
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
  EXPECT_TRUE((*child)->kill_tree());  // ending an ended tree is no error
}

// A tool that hangs cannot hold its caller: at the time-out the run fails and the whole tree is
// ended, whether the program writes to a captured pipe or its output goes nowhere.
TEST(Process, ARunPastItsTimeOutFailsAndEndsTheTree) {
  for (OutputMode output : {OutputMode::Capture, OutputMode::Discard}) {
    SCOPED_TRACE(output == OutputMode::Capture ? "captured" : "discarded");
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    RunOptions options;
    options.output = output;
    options.timeout = std::chrono::milliseconds(1500);
    auto ran = system_process_runner().run(
        probe(), {"out:started", "grandchild:" + path_to_utf8(pid_file), "sleep:600000"}, options);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "did not finish within 1500 ms");
    ASSERT_TRUE(path_exists(pid_file));
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_file(pid_file).value()));
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
  }
  // One that finishes in time is not touched.
  RunOptions quick;
  quick.timeout = std::chrono::seconds(60);
  auto ran = system_process_runner().run(probe(), {"out:done", "exit:3"}, quick);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "done");
  EXPECT_EQ(ran->status, (ExitStatus{3, false}));
}

// A run whose stop flag is set ends at once with its whole tree, with no time-out of its own.
TEST(Process, ARunWhoseStopIsSetEndsWithItsTree) {
  for (OutputMode output : {OutputMode::Capture, OutputMode::Discard}) {
    SCOPED_TRACE(output == OutputMode::Capture ? "captured" : "discarded");
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    std::atomic<bool> stop{false};
    RunOptions options;
    options.output = output;
    options.stop = &stop;
    std::thread stopper([&] {
      // Set once the tree is up, so that it is the flag and not the start that ends it.
      if (eventually([&] { return path_exists(pid_file); })) stop = true;
    });
    auto ran = system_process_runner().run(
        probe(), {"grandchild:" + path_to_utf8(pid_file), "sleep:600000"}, options);
    stopper.join();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), kStoppedRunText);
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_file(pid_file).value()));
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
  }
  // An unset flag changes nothing.
  std::atomic<bool> stop{false};
  RunOptions quiet;
  quiet.stop = &stop;
  auto ran = system_process_runner().run(probe(), {"out:done", "exit:3"}, quiet);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "done");
  EXPECT_EQ(ran->status, (ExitStatus{3, false}));
}

TEST(Process, KillReachesAChildAnotherThreadWaitsFor) {
  RunOptions discard;
  discard.output = OutputMode::Discard;
  auto child = system_process_runner().spawn(probe(), {"sleep:600000"}, discard);
  ASSERT_TRUE(child) << child.error();
  std::expected<ExitStatus, std::string> status;
  std::thread waiter([&] { status = (*child)->wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((*child)->kill_tree());
  waiter.join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->success());
}

TEST(Process, ProgramPathWithSpacesAndNonAscii) {
  TempDir dir;
  const auto folder = dir / path_from_utf8("Program Files \xC3\xA9");
  ASSERT_TRUE(platform::create_directories(folder));
  const auto copy = folder / path_from_utf8(std::string("child probe \xE6\x96\x87") +
                                            path_to_utf8(probe().extension()));
  std::filesystem::copy_file(probe(), copy);
  auto result = system_process_runner().run(copy, {"args", "x y"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, hex_lines({"x y"}));
}

TEST(Process, DroppedHandleLeavesTheProcessRunning) {
  RunOptions discard;
  discard.output = OutputMode::Discard;
  std::uint32_t pid = 0;
  {
    auto child = system_process_runner().spawn(probe(), {"sleep:600000"}, discard);
    ASSERT_TRUE(child) << child.error();
    pid = (*child)->pid();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(process_running(pid));
  end_process(pid);
  EXPECT_TRUE(eventually([&] { return !process_running(pid); }));
}

// A pipe end that leaked into a long-running child of another thread would keep a captured run
// from ever seeing the end of its output.
TEST(Process, ParallelSpawnsKeepTheirHandlesApart) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<ChildProcess>> sleepers;
  std::thread spawner([&] {
    RunOptions discard;
    discard.output = OutputMode::Discard;
    while (!stop && sleepers.size() < 40) {
      auto child = system_process_runner().spawn(probe(), {"sleep:600000"}, discard);
      if (child) sleepers.push_back(std::move(*child));
    }
  });
  std::atomic<int> finished{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t) {
    runners.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto r = system_process_runner().run(probe(), {"out:ok"});
        if (r && r->out == "ok") ++finished;
      }
    });
  }
  const bool all_done = eventually([&] { return finished == 24; });
  const int finished_then = finished;
  stop = true;
  spawner.join();
  for (auto& s : sleepers) s->kill_tree();
  for (auto& r : runners) r.join();
  EXPECT_TRUE(all_done) << finished_then << " of 24 captured runs ended while the sleepers ran";
  for (auto& s : sleepers) s->wait();
}

// The creation time tells a process from a later one given the same id: it is the same at every
// ask for one process, later for a process started later, and once the process is gone the
// look-up says there is no such process (or, should the id be given again, a later time), never
// that the system will not tell: a caller keeps a gone process's records only in that case.
TEST(Process, CreationTimeOfRunningProcesses) {
  const auto self = process_creation_time(current_process_id());
  ASSERT_TRUE(self.has_value()) << self.error().text;
  EXPECT_EQ(process_creation_time(current_process_id()), self);

  RunOptions discard;
  discard.output = OutputMode::Discard;
  auto child = system_process_runner().spawn(probe(), {"sleep:600000"}, discard);
  ASSERT_TRUE(child);
  const std::uint32_t pid = (*child)->pid();
  const auto started = process_creation_time(pid);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  EXPECT_GE(*started, *self);
  EXPECT_EQ(process_creation_time(pid), started);
  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->wait());
  child->reset();  // on Windows an open handle keeps an ended process's times
  std::expected<std::uint64_t, CreationTimeError> gone;
  EXPECT_TRUE(eventually([&] { return (gone = process_creation_time(pid)) != started; }));
  if (gone) {
    EXPECT_GT(*gone, *started);
  } else {
    EXPECT_EQ(gone.error().kind, CreationTimeError::Kind::NoSuchProcess) << gone.error().text;
  }
}

// Ids no process has: the idle id and ids past any the system hands out (Windows ids are
// multiples of 4 well below these; Linux's are below 2^22).
TEST(Process, CreationTimeOfNoProcess) {
  for (std::uint32_t pid : {0u, 0xFFFFFFF0u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(pid);
    const auto looked_up = process_creation_time(pid);
    ASSERT_FALSE(looked_up.has_value()) << *looked_up;
    EXPECT_EQ(looked_up.error().kind, CreationTimeError::Kind::NoSuchProcess)
        << looked_up.error().text;
    EXPECT_FALSE(looked_up.error().text.empty());
  }
}

TEST(Process, ImageNameOfRunningProcesses) {
  auto self = current_executable_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(path_exists(*self));
  EXPECT_EQ(process_image_name(current_process_id()), path_to_utf8(self->filename()));

  RunOptions discard;
  discard.output = OutputMode::Discard;
  auto child = system_process_runner().spawn(probe(), {"sleep:600000"}, discard);
  ASSERT_TRUE(child);
  EXPECT_EQ(process_image_name((*child)->pid()), path_to_utf8(probe().filename()));
  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->wait());
  EXPECT_TRUE(eventually([&] { return !process_image_name((*child)->pid()).has_value(); }));
}

}  // namespace
}  // namespace kivo::platform
