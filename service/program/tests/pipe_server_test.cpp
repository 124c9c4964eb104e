#include "program/program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/fake_pipe.hpp"

namespace kivo::service {
namespace {

using namespace std::chrono_literals;
using platform::PipeConnect;
using platform::PipeRead;
using platform::PipeWrite;
using platform::testing::FakeClock;
using platform::testing::FakeInstanceScript;
using platform::testing::FakePipeServer;
using platform::testing::read_data;
using platform::testing::read_failed;
using platform::testing::read_more;
using platform::testing::read_nothing;

struct Harness {
  FakePipeServer server;
  FakeClock clock;
  std::atomic<bool> stop{false};
  std::vector<std::string> requests;

  // Runs the loop until the scripted instances are used up (creation then fails).
  void run() {
    clock.on_sleep([this] {
      if (server.ran_out()) stop = true;
    });
    PipeLoopContext ctx{server, clock, stop};
    run_pipe_loop(ctx, [this](std::string_view request) {
      requests.emplace_back(request);
      return std::string(R"({"status":"idle","message":"ok"})");
    });
  }
};

FakeInstanceScript connected_with(std::deque<PipeRead> reads) {
  FakeInstanceScript s;
  s.connects = {PipeConnect::Connected};
  s.reads = std::move(reads);
  return s;
}

TEST(PipeLoop, ReadsOneRequestAnswersAndDisconnects) {
  Harness h;
  FakeInstanceScript s;
  s.connects = {PipeConnect::Listening, PipeConnect::Listening, PipeConnect::Connected};
  s.reads = {read_nothing(), read_data(R"({"command":"status"})")};
  h.server.add_instance(s);
  h.run();

  ASSERT_EQ(h.requests, std::vector<std::string>{R"({"command":"status"})"});
  const auto& log = h.server.log(0);
  EXPECT_EQ(log.connect_polls, 3);
  EXPECT_EQ(log.read_limits.at(0), 65536u);
  EXPECT_EQ(log.writes, std::vector<std::string>{R"({"status":"idle","message":"ok"})"});
  EXPECT_TRUE(log.disconnected);
  EXPECT_TRUE(log.closed);
  // Two polls without a client, one read without data, then the failed creation that ends the test.
  EXPECT_EQ(h.clock.sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 100ms, 20ms, 250ms}));
}

TEST(PipeLoop, WhatCountsAsTheRequest) {
  const std::string first_part(65536, 'a');
  std::deque<PipeRead> quiet(249, read_nothing());
  std::deque<PipeRead> quiet_then_part = quiet;
  quiet_then_part.push_back(read_more("part"));
  struct Case {
    const char* name;
    std::deque<PipeRead> reads;
    std::optional<std::string> request;
  };
  const std::vector<Case> cases = {
      {"empty read then data", {read_data(""), read_data("x")}, "x"},
      {"over-long message: the rest is taken", {read_more(first_part), read_data("tail")}, "tail"},
      {"client went away", {read_nothing(), read_failed()}, std::nullopt},
      {"nothing within 250 reads", quiet, std::nullopt},
      {"the 250th read brings a part", quiet_then_part, "part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.add_instance(connected_with(c.reads));
    h.run();
    const auto& log = h.server.log(0);
    if (c.request) {
      EXPECT_EQ(h.requests, std::vector<std::string>{*c.request});
      EXPECT_EQ(log.writes.size(), 1u);
    } else {
      EXPECT_TRUE(h.requests.empty());
      EXPECT_TRUE(log.writes.empty());
    }
    EXPECT_LE(log.reads, 250);
    EXPECT_TRUE(log.disconnected);
  }
}

TEST(PipeLoop, StopWhileReadingDropsTheClientWithoutAReply) {
  Harness h;
  h.server.add_instance(connected_with({}));
  h.server.add_instance(connected_with({read_data("never read")}));
  h.clock.on_sleep([&] {
    if (h.server.log(0).reads == 3) h.stop = true;
  });
  PipeLoopContext ctx{h.server, h.clock, h.stop};
  run_pipe_loop(ctx, [&](std::string_view r) {
    h.requests.emplace_back(r);
    return std::string("{}");
  });
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(h.server.log(0).reads, 4);  // the read after the flag turned sees it
  EXPECT_TRUE(h.server.log(0).disconnected);
  EXPECT_EQ(h.server.creations(), 1);
}

TEST(PipeLoop, StopWhileWaitingForAClientEndsWithinOnePoll) {
  Harness h;
  h.server.add_instance(FakeInstanceScript{});  // listens forever
  std::int64_t stopped_at = -1;
  h.clock.on_sleep([&] {
    if (h.clock.elapsed_millis() >= 1000 && stopped_at < 0) {
      h.stop = true;
      stopped_at = h.clock.elapsed_millis();
    }
  });
  PipeLoopContext ctx{h.server, h.clock, h.stop};
  run_pipe_loop(ctx, [](std::string_view) { return std::string(); });
  EXPECT_EQ(h.clock.elapsed_millis() - stopped_at, 0);
  EXPECT_TRUE(h.server.log(0).closed);
  EXPECT_FALSE(h.server.log(0).disconnected);
  EXPECT_EQ(h.server.creations(), 1);
}

TEST(PipeLoop, FailedCreationsAndFailedPollsMoveOnToAFreshInstance) {
  Harness h;
  h.server.add_failure();
  FakeInstanceScript gone;
  gone.connects = {PipeConnect::Failed};  // a client came and closed before we looked
  h.server.add_instance(gone);
  h.server.add_instance(connected_with({read_data("second")}));
  h.run();
  EXPECT_EQ(h.requests, std::vector<std::string>{"second"});
  EXPECT_EQ(h.server.log(0).reads, 0);
  EXPECT_TRUE(h.server.log(0).closed);
  EXPECT_EQ(h.clock.sleeps().front(), 250ms);
}

TEST(PipeLoop, WriteIsOfferedWholeUntilTakenOrFailed) {
  struct Case {
    const char* name;
    std::deque<PipeWrite> writes;
    std::size_t attempts;
  };
  const std::string reply = R"({"status":"idle","message":"ok"})";
  const std::vector<Case> cases = {
      {"partial, busy, then whole",
       {{PipeWrite::Kind::Written, 3, {}}, {PipeWrite::Kind::NoData, 0, {}}},
       3},
      {"failure ends the writing", {{PipeWrite::Kind::Failed, 0, "gone"}}, 1},
      {"never taken", std::deque<PipeWrite>(300, {PipeWrite::Kind::NoData, 0, {}}), 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto s = connected_with({read_data("r")});
    s.writes = c.writes;
    h.server.add_instance(s);
    h.run();
    const auto& log = h.server.log(0);
    ASSERT_EQ(log.writes.size(), c.attempts);
    for (const auto& w : log.writes) EXPECT_EQ(w, reply);
    EXPECT_TRUE(log.disconnected);
  }
}

TEST(PipeLoop, WaitsForAnUnreadReplyBeforeDisconnecting) {
  struct Case {
    const char* name;
    std::deque<bool> pending;
    std::deque<PipeRead> reads;  // after the request
    int pauses;                  // 20 ms pauses after the request was read
  };
  const std::vector<Case> cases = {
      {"taken at once", {}, {}, 0},
      {"taken after two polls", {true, true, false}, {}, 2},
      {"client hung up", {true, true, true}, {read_nothing(), read_failed()}, 1},
      {"never taken", std::deque<bool>(300, true), {}, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto reads = c.reads;
    reads.push_front(read_data("r"));
    auto s = connected_with(reads);
    s.pending = c.pending;
    h.server.add_instance(s);
    h.run();
    auto sleeps = h.clock.sleeps();
    sleeps.pop_back();  // the failed creation that ends the test
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.pauses, 20ms));
    EXPECT_TRUE(h.server.log(0).disconnected);
  }
}

}  // namespace
}  // namespace kivo::service
