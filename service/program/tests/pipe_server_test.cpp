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
    PipeLoopContext ctx{server, clock, stop, 1};
    run_pipe_loop(ctx, [this](std::string_view request, platform::PipeInstance&) {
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
  s.connects = {PipeConnect::Connected};
  s.reads = {read_nothing(), read_data(R"({"command":"status"})")};
  h.server.add_instance(s);
  h.run();

  ASSERT_EQ(h.requests, std::vector<std::string>{R"({"command":"status"})"});
  const auto& log = h.server.log(0);
  EXPECT_EQ(log.client_waits, 1);
  EXPECT_EQ(log.read_limits.at(0), 65536u);
  // Each read waits at most 20 ms for the bytes; nothing sleeps between looks.
  EXPECT_EQ(log.read_timeouts, (std::vector<std::chrono::milliseconds>{20ms, 20ms}));
  EXPECT_EQ(log.writes, std::vector<std::string>{R"({"status":"idle","message":"ok"})"});
  EXPECT_EQ(log.taken_checks, 1);
  EXPECT_TRUE(log.disconnected);
  EXPECT_TRUE(log.closed);
  // The only pause is after the failed creation that ends the test.
  EXPECT_EQ(h.clock.sleeps(), (std::vector<std::chrono::milliseconds>{250ms}));
}

// The name is never free between two instances: each next one is made while the one before is
// still open, also when a client came and went before it was seen, or the next creation fails.
TEST(PipeLoop, TheNextInstanceIsMadeBeforeTheCurrentOneCloses) {
  Harness h;
  h.server.add_instance(connected_with({read_data("first")}));
  FakeInstanceScript gone;
  gone.connects = {PipeConnect::Failed};
  h.server.add_instance(gone);
  h.server.add_failure();
  h.server.add_instance(connected_with({read_data("second")}));
  h.run();
  EXPECT_EQ(h.requests, (std::vector<std::string>{"first", "second"}));
  // The first creation finds none; every later one finds the current instance still open.
  EXPECT_EQ(h.server.live_at_creation(), (std::vector<int>{0, 1, 1, 1, 1}));
  EXPECT_EQ(h.server.creations(), 5);
}

TEST(PipeLoop, WhatCountsAsTheRequest) {
  const std::string first_part(65536, 'a');
  std::deque<PipeRead> quiet(24, read_nothing());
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
      // 25 waits of at most 20 ms: a client that sends nothing within 500 ms is dropped.
      {"nothing within 25 reads", quiet, std::nullopt},
      {"the 25th read brings a part", quiet_then_part, "part"},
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
    EXPECT_LE(log.reads, 25);
    for (auto t : log.read_timeouts) EXPECT_EQ(t, 20ms);
    EXPECT_TRUE(log.disconnected);
  }
}

TEST(PipeLoop, StopWhileReadingDropsTheClientWithoutAReply) {
  Harness h;
  h.server.add_instance(connected_with({}));
  h.server.add_instance(connected_with({read_data("never read")}));
  h.server.hooks().on_read = [&] {
    if (h.server.log(0).reads == 3) h.stop = true;
  };
  PipeLoopContext ctx{h.server, h.clock, h.stop, 1};
  run_pipe_loop(ctx, [&](std::string_view r, platform::PipeInstance&) {
    h.requests.emplace_back(r);
    return std::string("{}");
  });
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(h.server.log(0).reads, 3);  // the read that the stop ended is the last
  EXPECT_TRUE(h.server.log(0).disconnected);
  EXPECT_EQ(h.server.creations(), 1);
}

TEST(PipeLoop, StopEndsTheWaitForAClient) {
  Harness h;
  h.server.add_instance(FakeInstanceScript{});  // no client comes
  h.server.hooks().on_wait_for_client = [&] { h.stop = true; };
  PipeLoopContext ctx{h.server, h.clock, h.stop, 1};
  run_pipe_loop(ctx, [](std::string_view, platform::PipeInstance&) { return std::string(); });
  EXPECT_EQ(h.server.log(0).client_waits, 1);
  EXPECT_TRUE(h.server.log(0).closed);
  EXPECT_FALSE(h.server.log(0).disconnected);
  EXPECT_EQ(h.server.creations(), 1);
  EXPECT_TRUE(h.clock.sleeps().empty());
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
    std::deque<bool> taken;
    int checks;  // waits of at most 20 ms for the client to take the reply or hang up
  };
  const std::vector<Case> cases = {
      {"taken at once", {}, 1},
      {"taken on the third look", {false, false, true}, 3},
      {"never taken", std::deque<bool>(300, false), 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto s = connected_with({read_data("r")});
    s.taken = c.taken;
    h.server.add_instance(s);
    h.run();
    EXPECT_EQ(h.server.log(0).taken_checks, c.checks);
    EXPECT_TRUE(h.server.log(0).disconnected);
  }
}

// Which client a newcomer's arrival drops: one user's silent clients never keep another user
// from an instance, and a client that has spoken (the honest one writes at once) is never dropped
// for room, nor is another user's newcomer.
TEST(PipeLoop, WhichSilentClientMakesRoom) {
  const HeldInstance a{"uid 1000", true}, a_spoke{"uid 1000", false}, b{"uid 65534", true},
      b_spoke{"uid 65534", false}, c{"uid 7", true};
  struct Case {
    const char* name;
    std::vector<HeldInstance> held;  // the last has just arrived
    int instances;
    std::optional<std::size_t> dropped;
  };
  const std::vector<Case> cases = {
      {"room to spare", {a, b, a}, 8, std::nullopt},
      {"up to three quarters of them", {b, a, a, a, a, a, a}, 8, std::nullopt},
      {"past three quarters: the user's oldest silent one", {a_spoke, a, a, a, a, a, a}, 8, 1},
      {"past three quarters, its others have spoken: the newcomer",
       {a_spoke, a_spoke, a_spoke, a_spoke, a_spoke, a_spoke, a_spoke, a_spoke, a_spoke, a},
       12,
       9},
      {"every one held: the user holding the most", {a, b, b, c}, 4, 1},
      {"every one held, the biggest holder has spoken", {b_spoke, b_spoke, a, c}, 4, std::nullopt},
      {"one instance", {a}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_to_drop(c.held, c.instances), c.dropped);
  }
}

}  // namespace
}  // namespace kivo::service
