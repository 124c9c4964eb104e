#include "program/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/files.hpp"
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
  std::vector<std::string> users;  // whom each request was handled under

  // Runs the loop until the scripted instances are used up (creation then fails).
  void run() {
    clock.on_sleep([this] {
      if (server.ran_out()) stop = true;
    });
    PipeLoopContext ctx{server, clock, stop, 1};
    run_pipe_loop(ctx, [this](const PipeRequest& request) {
      requests.emplace_back(request.bytes);
      users.emplace_back(request.user);
      return HandledRequest{R"({"status":"idle","message":"ok"})"};
    });
  }
};

// Whether `done` came true within `limit`, looked at every millisecond.
template <class Done>
bool eventually_true(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
  run_pipe_loop(ctx, [&](const PipeRequest& r) {
    h.requests.emplace_back(r.bytes);
    return HandledRequest{"{}"};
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
  run_pipe_loop(ctx, [](const PipeRequest&) { return HandledRequest{}; });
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

// Which client a newcomer's arrival makes give up its instance: one user's clients, or a group of
// users' clients, never keep a user who holds fewer from an instance, whatever they do (say
// nothing, wait for their turn, leave their reply unread); a request being handled never goes,
// nor does another user's newcomer, and a waiting request never goes for a newcomer of its own
// user. Of 16 instances one user's share is 3, and so is the room of all users' clients together;
// of 32, 6.
TEST(PipeLoop, WhichClientGivesUpItsInstance) {
  using S = ClientState;
  auto of = [](const char* user, S state) { return HeldInstance{user, state}; };
  const HeldInstance a = of("uid 1000", S::Silent), a_waits = of("uid 1000", S::Waiting),
                     a_runs = of("uid 1000", S::Running), a_refused = of("uid 1000", S::Refused),
                     a_answered = of("uid 1000", S::Answered), b = of("uid 65534", S::Silent),
                     b_waits = of("uid 65534", S::Waiting), b_runs = of("uid 65534", S::Running),
                     b_refused = of("uid 65534", S::Refused), c = of("uid 7", S::Silent),
                     c_waits = of("uid 7", S::Waiting), d_waits = of("uid 1", S::Waiting);
  struct Case {
    const char* name;
    std::vector<HeldInstance> held;  // the last has just arrived
    int instances;
    std::optional<std::size_t> dropped;
  };
  const std::vector<Case> cases = {
      {"room to spare", {a, b, a}, 16, std::nullopt},
      {"up to its share", {a, a, a}, 16, std::nullopt},
      {"past its share: the user's newest silent one", {a_waits, a, a, a}, 16, 2},
      {"past its share, its others wait or run: the newcomer is turned away",
       {a_waits, a_runs, a_waits, a},
       16,
       3},
      {"past the room: the user holding the most", {a, b, b, c}, 16, 2},
      {"past the room: the biggest holder's waiting request", {b_waits, b_waits, a, c}, 16, 1},
      {"past the room: never a request being handled", {b_runs, b_waits, b_runs, c}, 16, 1},
      {"past the room, each user holding as many: the newcomer is turned away",
       {b_runs, c_waits, d_waits, a},
       16,
       3},
      // The group: three users, each within its share, hold more than the room between them.
      {"a group past the room: one of the most gives up its newest",
       {b_waits, c_waits, d_waits, b_waits, c_waits, d_waits, b_waits, c_waits, d_waits, c_waits,
        a},
       32,
       9},
      {"a group, the newcomer's user holding the most: its own silent one goes",
       {b_waits, c_waits, d_waits, a_waits, a, b_waits, c_waits, d_waits, a},
       32,
       4},
      {"a group, the newcomer's user holding the most, all its others waiting: turned away",
       {b_waits, c_waits, d_waits, a_waits, a_waits, b_waits, c_waits, d_waits, a},
       32,
       8},
      // Those that have been answered, or are being refused, cost the least to let go.
      {"past its share, silent and refused: the silent one", {a_refused, a_waits, a, a, a}, 16, 3},
      {"past the room: a refused one before a waiting one",
       {b_waits, b_refused, b_waits, c},
       16,
       1},
      {"past the room: a reply left unread before a waiting one",
       {a_answered, a_waits, a_waits, c},
       16,
       0},
      {"one instance", {a}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_to_drop(c.held, c.instances), c.dropped);
  }
}

// Whether a request just read waits for its turn: within its user's share and the room it does;
// past the room only when another user holds more, so that the clients of all users together
// stay within the room; those on their way out count for nothing.
TEST(PipeLoop, WhichRequestWaitsForItsTurn) {
  using S = ClientState;
  auto of = [](const char* user, S state) { return HeldInstance{user, state}; };
  const HeldInstance reader = of("uid 1000", S::Silent), a_waits = of("uid 1000", S::Waiting),
                     b_waits = of("uid 65534", S::Waiting), b_refused = of("uid 65534", S::Refused),
                     b_answered = of("uid 65534", S::Answered), c_waits = of("uid 7", S::Waiting),
                     c_runs = of("uid 7", S::Running);
  struct Case {
    const char* name;
    std::vector<HeldInstance> held;  // the reader among them
    int instances;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"alone", {reader}, 16, true},
      {"its user past its share", {a_waits, a_waits, a_waits, reader}, 16, false},
      {"past the room, another user holding more", {b_waits, b_waits, c_runs, reader}, 16, true},
      {"past the room, nobody holding more", {b_waits, c_waits, a_waits, reader}, 16, false},
      {"those on their way out do not count", {b_refused, b_answered, c_waits, reader}, 16, true},
      {"one instance", {a_waits, a_waits, a_waits, reader}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_admitted(c.held, "uid 1000", c.instances), c.waits);
  }
}

// Serves the queue to its end: the requests in the order they take their turn.
std::vector<std::string> served_order(TurnOrder& order,
                                      const std::map<TurnOrder::Ticket, std::string>& names) {
  std::vector<std::string> out;
  while (auto next = order.next()) {
    order.take(*next);
    out.push_back(names.at(*next));
    order.finished();
  }
  return out;
}

// One user's many requests never keep another's waiting for more than one of them: one user
// after another, each user's own requests in order, and the user whose request ran last behind
// those who wait.
TEST(TurnOrder, OneUserAfterAnother) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> joins;  // user, request; the first is running
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"A runs with many queued, B asks once: B is next",
       {{"A", "a1"}, {"A", "a2"}, {"A", "a3"}, {"A", "a4"}, {"A", "a5"}, {"B", "b1"}},
       {"b1", "a2", "a3", "a4", "a5"}},
      {"three users",
       {{"A", "a1"}, {"A", "a2"}, {"A", "a3"}, {"B", "b1"}, {"B", "b2"}, {"C", "c1"}},
       {"b1", "c1", "a2", "b2", "a3"}},
      {"one user's requests in order", {{"B", "b1"}, {"B", "b2"}, {"B", "b3"}}, {"b2", "b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnOrder order;
    std::map<TurnOrder::Ticket, std::string> names;
    auto joined = c.joins.begin();
    // The first takes its turn as soon as it comes, before the others.
    names[order.join(joined->first)] = joined->second;
    order.take(*order.next());
    for (++joined; joined != c.joins.end(); ++joined) {
      names[order.join(joined->first)] = joined->second;
    }
    order.finished();
    EXPECT_EQ(served_order(order, names), c.order);
  }
}

// A user who has just had its turn comes after the one waiting, however often it comes back with
// nothing else queued in between; and a request that leaves is never served.
TEST(TurnOrder, AReturningUserAndALeavingRequest) {
  TurnOrder order;
  const auto b1 = order.join("B");
  order.take(b1);
  const auto b2 = order.join("B");
  const auto a1 = order.join("A");
  order.finished();
  EXPECT_EQ(order.next(), a1);
  order.take(a1);
  for (int i = 0; i < 3; ++i) {
    const auto again = order.join("A");
    if (i == 0) order.finished();
    EXPECT_EQ(order.next(), b2);
    order.leave(again);
  }
  const auto c1 = order.join("C");
  order.leave(c1);
  EXPECT_EQ(order.next(), b2);
  order.take(b2);
  order.finished();
  EXPECT_EQ(order.next(), std::nullopt);
}

using Turn = RequestTurns::Turn;
using Kind = RequestTurns::Kind;

// A store that answers "stored" while it can (`answers`), and records the `fresh` it was told.
struct Store {
  std::atomic<bool> answers{true};
  std::atomic<int> looks{0};
  std::atomic<bool> last_fresh{false};
  RequestTurns::StoreAnswer answer() {
    return [this](bool fresh) -> std::optional<std::string> {
      ++looks;
      last_fresh = fresh;
      if (!answers) return std::nullopt;
      return std::string("stored");
    };
  }
};

// While a change runs, a query is answered aside from the store at once rather than waiting for
// it; when the store cannot answer, the query looks again (the change removes the session's
// record soon) and is answered as soon as it can, still while the change runs; while a query
// runs, the next one waits for its turn.
TEST(RequestTurns, AQueryIsAnsweredAsideWhenTheStoreCanAnswer) {
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  Store store;
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
  auto query = std::async(std::launch::async, [&] {
    return turns.wait("uid 0", Kind::Query, nullptr, store.answer());
  });
  const bool at_once = query.wait_for(10s) == std::future_status::ready;
  if (!at_once) turns.finished();  // frees a query that waited, so the test ends either way
  ASSERT_TRUE(at_once);
  const auto aside = query.get();
  EXPECT_EQ(aside.turn, Turn::Aside);
  EXPECT_EQ(aside.reply, "stored");

  store.answers = false;
  auto later = std::async(std::launch::async, [&] {
    return turns.wait("uid 0", Kind::Query, nullptr, store.answer());
  });
  const bool looked_again = eventually_true([&] { return store.looks.load() >= 3; }, 10s);
  store.answers = true;
  const bool answered = later.wait_for(10s) == std::future_status::ready;
  turns.finished();
  ASSERT_TRUE(looked_again);
  ASSERT_TRUE(answered);
  EXPECT_EQ(later.get().turn, Turn::Aside);

  ASSERT_EQ(turns.wait("uid 65534", Kind::Query, nullptr, store.answer()).turn, Turn::Taken);
  auto second = std::async(std::launch::async, [&] {
    return turns.wait("uid 0", Kind::Query, nullptr, store.answer());
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  turns.finished();
  EXPECT_EQ(second.get().turn, Turn::Taken);
  turns.finished();
}

// Once the stop flag is set, the requests that waited for the one running are not started.
TEST(RequestTurns, StopDropsTheWaitingRequests) {
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  Store store;
  ASSERT_EQ(turns.wait("uid 0", Kind::Change).turn, Turn::Taken);
  std::vector<std::future<Turn>> waiting;
  for (const auto kind : {Kind::Change, Kind::Disconnect, Kind::Query}) {
    waiting.push_back(std::async(std::launch::async, [&turns, &store, kind] {
      const auto turn = turns.wait("uid 65534", kind, nullptr, store.answer()).turn;
      if (turn == Turn::Taken) turns.finished();
      return turn;
    }));
  }
  // The query does not wait for the change: it is answered aside, before the stop or after it.
  waiting.back().wait();
  stop = true;
  turns.finished();
  for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].get(), Turn::Stopped);
  }
  EXPECT_EQ(turns.wait("uid 0", Kind::Query).turn, Turn::Stopped);
  // No disconnect waits any more: nothing asks a change to stop.
  EXPECT_FALSE(turns.stop_asked().load());
}

// The store is told whether a checked status stands behind it, for 5 s only. A change that stored
// nothing (a connect refused before it touched the session) does not refresh it, however often it
// comes; one that stored a checked status refreshes it as a query in its turn does.
TEST(RequestTurns, TheStoreIsFreshOnlyWhileACheckedStatusStandsBehindIt) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> checked_ago;  // none: never
    bool refused_changes_since;  // changes that stored nothing ran since, back to back
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"nothing checked yet", std::nullopt, false, false},
      {"checked 4.9 s ago", 4900ms, false, true},
      {"checked 4.9 s ago, refused connects since", 4900ms, true, true},
      {"checked 5 s ago", 5000ms, false, false},
      {"checked 5 s ago, refused connects since", 5000ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    FakeClock clock;
    RequestTurns turns(stop, clock);
    Store store;
    if (c.checked_ago) {
      ASSERT_EQ(turns.wait("uid 0", Kind::Query).turn, Turn::Taken);
      turns.finished(true);
    }
    const auto ago = c.checked_ago.value_or(60s);
    if (c.refused_changes_since) {
      for (auto spent = 0ms; spent < ago; spent += 100ms) {
        ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
        clock.advance(100ms);
        turns.finished(false);
      }
    } else {
      clock.advance(ago);
    }
    ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
    EXPECT_EQ(turns.wait("uid 0", Kind::Query, nullptr, store.answer()).turn, Turn::Aside);
    EXPECT_EQ(store.last_fresh.load(), c.fresh);
    turns.finished(false);
  }
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  Store store;
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
  turns.finished(true);
  clock.advance(4s);
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
  EXPECT_EQ(turns.wait("uid 0", Kind::Query, nullptr, store.answer()).turn, Turn::Aside);
  EXPECT_TRUE(store.last_fresh.load());
  turns.finished(false);
}

// While a disconnect waits for its turn, the change that runs is asked to stop, and so is every
// change that takes its turn before the disconnect; once no disconnect waits, nothing is.
TEST(RequestTurns, ADisconnectAsksTheChangesBeforeItToStop) {
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> ran;  // who ran, and whether it was asked to stop
  auto run = [&](std::string user, Kind kind) {
    EXPECT_EQ(turns.wait(user, kind).turn, Turn::Taken);
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(user, turns.stop_asked().load());
    }
    turns.finished();
  };
  auto queued = std::async(std::launch::async, run, "uid 1", Kind::Change);
  std::this_thread::sleep_for(50ms);  // most likely queued before the disconnect
  EXPECT_FALSE(turns.stop_asked().load());
  auto disconnect = std::async(std::launch::async, run, "uid 0", Kind::Disconnect);
  EXPECT_TRUE(eventually_true([&] { return turns.stop_asked().load(); }, 10s));
  turns.finished();
  queued.get();
  disconnect.get();
  ASSERT_EQ(ran.size(), 2u);
  for (const auto& [user, asked] : ran) {
    SCOPED_TRACE(user);
    // The change is asked when it runs before the disconnect; the disconnect itself never is.
    EXPECT_EQ(asked, user == "uid 1" && ran.front().first == "uid 1");
  }
  EXPECT_FALSE(turns.stop_asked().load());
}

// A waiting request whose client gave up its instance for room (the holders turned it Refused)
// leaves at once without its turn; one that has taken its turn can no longer be refused.
TEST(RequestTurns, ARefusedWaitingRequestLeavesWithoutItsTurn) {
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change).turn, Turn::Taken);
  std::atomic<ClientState> client{ClientState::Waiting};
  auto waiting = std::async(std::launch::async,
                            [&] { return turns.wait("uid 1", Kind::Change, &client).turn; });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ClientState expected = ClientState::Waiting;
  ASSERT_TRUE(client.compare_exchange_strong(expected, ClientState::Refused));
  turns.wake();
  const bool left = waiting.wait_for(10s) == std::future_status::ready;
  turns.finished();
  ASSERT_TRUE(left);
  EXPECT_EQ(waiting.get(), Turn::Refused);

  std::atomic<ClientState> next{ClientState::Waiting};
  ASSERT_EQ(turns.wait("uid 1", Kind::Change, &next).turn, Turn::Taken);
  EXPECT_EQ(next.load(), ClientState::Running);
  expected = ClientState::Waiting;
  EXPECT_FALSE(next.compare_exchange_strong(expected, ClientState::Refused));
  turns.finished();
}

// A pipe that several users' clients reach, for the loop on many instances: each group of
// attackers keeps `clients` clients of its `user` connected, each sending `request` and coming
// back at once once it has its answer (or, when `gone`, as soon as it has written: its reply
// cannot be written); user B's requests come when the test releases them, each on a client of its
// own, B's first. Before B's client has written, the system can tell only its process (as on
// Windows); once it has, its connection names it "B"; asked again after that, the system would
// name whoever has its process id by then. What the clients send
// and get is recorded in order.
struct Attackers {
  std::string user;
  int clients;
  std::string request = "connect";
  bool gone = false;
};

class UsersPipe final : public platform::PipeServer {
 public:
  explicit UsersPipe(std::vector<Attackers> groups)
      : groups_(std::move(groups)), live_(groups_.size(), 0) {}

  std::expected<std::unique_ptr<platform::PipeInstance>, std::string> create_instance(
      std::size_t) override {
    return std::make_unique<Client>(*this);
  }
  void stop_waiting() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  void release_b(std::string request) {
    std::lock_guard lock(mutex_);
    b_waiting_.push_back(std::move(request));
    changed_.notify_all();
  }
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  bool wait_for_event_ending(const std::string& end, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](const std::string& e) { return e.ends_with(end); });
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  static constexpr int kB = -1;

  class Client final : public platform::PipeInstance {
   public:
    explicit Client(UsersPipe& pipe) : pipe_(pipe) {}
    PipeConnect wait_for_client() override {
      auto who = pipe_.next_client();
      if (!who) return PipeConnect::Stopped;
      std::tie(group_, user_, request_) = std::move(*who);
      return PipeConnect::Connected;
    }
    PipeRead read(std::size_t, std::chrono::milliseconds) override {
      written_ = true;
      pipe_.record(user_ + " sent " + request_);
      return read_data(request_);
    }
    PipeWrite write(std::string_view message, std::chrono::milliseconds) override {
      if (group_ != kB && pipe_.groups_[group_].gone) {
        pipe_.record(user_ + " lost " + std::string(message));
        return {PipeWrite::Kind::Failed, 0, "the client has gone"};
      }
      pipe_.record(user_ + " got " + std::string(message));
      return {PipeWrite::Kind::Written, message.size(), {}};
    }
    bool wait_reply_taken(std::chrono::milliseconds) override { return true; }
    std::expected<std::string, platform::FileError> read_file_as_client(
        const std::filesystem::path& path, std::size_t max_bytes) override {
      return platform::read_named_file(path, max_bytes);
    }
    void disconnect() override { pipe_.left(group_); }
    std::string client_user() override {
      if (group_ != kB) return user_;
      if (!written_) return "B's process";
      return asked_after_read_++ == 0 ? user_ : "uid 6666";
    }
    void drop_client() override {}

   private:
    UsersPipe& pipe_;
    int group_ = kB;
    std::string user_, request_;
    bool written_ = false;
    int asked_after_read_ = 0;
  };

  // The group, user and request of the next client to connect, B's first; none once the server
  // stops waiting.
  std::optional<std::tuple<int, std::string, std::string>> next_client() {
    std::unique_lock lock(mutex_);
    auto room = [&]() -> std::optional<int> {
      if (!b_waiting_.empty()) return kB;
      for (std::size_t i = 0; i < groups_.size(); ++i) {
        const std::size_t g = (next_group_ + i) % groups_.size();
        if (live_[g] < groups_[g].clients) {
          next_group_ = g + 1;
          return static_cast<int>(g);
        }
      }
      return std::nullopt;
    };
    std::optional<int> who;
    changed_.wait(lock, [&] { return stopped_ || (who = room()).has_value(); });
    if (stopped_) return std::nullopt;
    if (*who == kB) {
      std::string request = std::move(b_waiting_.front());
      b_waiting_.pop_front();
      return std::tuple<int, std::string, std::string>{kB, "B", std::move(request)};
    }
    ++live_[*who];
    return std::tuple<int, std::string, std::string>{*who, groups_[*who].user,
                                                     groups_[*who].request};
  }
  void left(int group) {
    std::lock_guard lock(mutex_);
    if (group != kB) --live_[group];
    changed_.notify_all();
  }

  const std::vector<Attackers> groups_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> b_waiting_;
  std::vector<std::string> events_;
  std::vector<int> live_;
  std::size_t next_group_ = 0;
  bool stopped_ = false;
};

// The events but those of clients turned away with the busy reply, of which there can be many.
std::string telling(const std::vector<std::string>& events) {
  std::string told;
  for (const auto& e : events) {
    if (e.find("tunnel service busy") == std::string::npos) told += e + "\n";
  }
  return told;
}

// Runs the loop on `instances` of the pipe until the events `until` (30 s at most each): "status"
// is the query, "disconnect" stops the change that runs, "stored" the store's answer (it answers
// only while `store_answers`; each look is an event). Whether `until` came, and the events.
std::pair<bool, std::vector<std::string>> serve_until(UsersPipe& pipe, int instances,
                                                      const RequestHandler& handle,
                                                      bool store_answers,
                                                      const std::vector<std::string>& until) {
  const QueryAnswers queries{[](std::string_view request) {
                               return request == "status"       ? RequestKind::Query
                                      : request == "disconnect" ? RequestKind::Disconnect
                                                                : RequestKind::Change;
                             },
                             [&pipe, store_answers](std::string_view, std::string_view user,
                                                    bool) -> std::optional<std::string> {
                               pipe.record(std::string(user) + " asked the store");
                               if (!store_answers) return std::nullopt;
                               return std::string("stored");
                             }};
  std::atomic<bool> stop{false};
  PipeLoopContext ctx{pipe, platform::system_sleeper(), stop, instances};
  std::thread loop([&] { run_pipe_loop(ctx, handle, queries); });
  bool came = true;
  for (const auto& event : until) came = came && pipe.wait_for_event(event, 30s);
  stop = true;
  pipe.stop_waiting();
  loop.join();
  return {came, pipe.events()};
}

// The loop on many instances with one user's clients looping connects: another user's status is
// answered while a connect runs, from what is stored, and its disconnect waits for no more than
// the connect that runs, which it asks to stop. The requests are handled under the user the loop
// judged once B's request was read, never under a name looked up again.
TEST(PipeLoop, LoopingConnectsOfOneUserKeepNoOtherWaiting) {
  UsersPipe pipe({{"A", 8}});
  std::atomic<int> connects{0};
  bool status_answered = false;
  std::atomic<bool> stop_seen{false};
  const RequestHandler handle = [&](const PipeRequest& request) {
    const std::string who(request.user);
    pipe.record(who + " runs " + std::string(request.bytes));
    if (who == "A") {
      const int n = ++connects;
      if (n == 3) {
        pipe.release_b("status");
        status_answered = pipe.wait_for_event("B got stored", 10s);
      } else if (n == 4) {
        pipe.release_b("disconnect");
        // B's request joins the turns while this one still runs, and asks it to stop.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!request.stop_asked.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        stop_seen = request.stop_asked.load();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return HandledRequest{who + " answered " + std::string(request.bytes), true};
  };
  const auto [served, events] =
      serve_until(pipe, 16, handle, true, {"B got B answered disconnect"});
  ASSERT_TRUE(served) << telling(events);
  EXPECT_TRUE(status_answered);
  EXPECT_TRUE(stop_seen);
  EXPECT_EQ(std::count(events.begin(), events.end(), "B runs status"), 0);
  const auto asked = std::find(events.begin(), events.end(), "B sent disconnect");
  const auto ran = std::find(asked, events.end(), "B runs disconnect");
  ASSERT_NE(ran, events.end()) << ::testing::PrintToString(events);
  EXPECT_LE(std::count(asked, ran, "A runs connect"), 1) << ::testing::PrintToString(events);
}

// One user's 40 clients on 32 instances, each writing a connect and waiting for its turn, the first
// of which runs until another user's status has been read: they once held every instance, and
// nobody else could reach the pipe. Their waiting requests count in their share (6), the clients
// beyond it get the busy reply at once, so the other user's status finds an instance while that
// connect still runs. The store cannot answer (a stored "connected" nothing checked stands
// behind), so the status waits for its turn and runs its checks. The same when their clients have
// gone once they have written (the requests still count until they have run) and when none of
// them can be identified: every one is of the unknown user, one user.
TEST(PipeLoop, RequestsWaitingForTheirTurnHoldNoMoreThanTheirUsersShare) {
  struct Case {
    const char* name;
    std::string user;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"clients that loop connects", "uid 65534", false},
      {"clients that write a connect and close", "uid 65534", true},
      {"clients of the unknown user", std::string(platform::kUnknownPipeUser), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersPipe pipe({{c.user, 40, "connect", c.gone}});
    std::atomic<int> connects{0};
    bool refused = false;
    bool b_in = false;
    const RequestHandler handle = [&](const PipeRequest& request) {
      const std::string who(request.user);
      pipe.record(who + " runs " + std::string(request.bytes));
      if (who != "B" && ++connects == 1) {
        // The instances they do not hold turn their clients away.
        refused = pipe.wait_for_event(who + (c.gone ? " lost " : " got ") + pipe_busy_reply(), 10s);
        pipe.release_b("status");
        b_in = pipe.wait_for_event("B sent status", 10s);
      }
      return HandledRequest{who + " answered " + std::string(request.bytes)};
    };
    const auto [served, events] = serve_until(pipe, 32, handle, false, {"B got B answered status"});
    ASSERT_TRUE(served) << telling(events);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(b_in);
    EXPECT_EQ(std::count(events.begin(), events.end(), "B runs status"), 1);
  }
}

// The attack: several users, each well within its share, whose clients together held every
// instance (each writes a connect and waits for its turn, or writes and closes at once). Each
// kept another user's status and disconnect from the pipe for as long as their connects ran. Now
// their clients together hold no more than the room, those past it are turned away (their
// clients get the busy reply), and a newcomer of a user who holds fewer takes the place of a
// waiting request of the user who holds the most: the other user's requests get an instance
// while the first connect still runs, and are answered, each waiting for no more than one
// request of each other user.
TEST(PipeLoop, AttackNoGroupOfUsersKeepsAnotherFromThePipe) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "clients that write a connect and close" : "clients that wait");
    // 3 users of 5 clients each on 64 instances: none of them past its share of 12, all of them
    // past the room of 12; B, with two requests at once, holds fewer than each of them.
    UsersPipe pipe({{"uid 1", 5, "connect", gone},
                    {"uid 2", 5, "connect", gone},
                    {"uid 65534", 5, "connect", gone}});
    std::atomic<int> connects{0};
    bool turned_away = false;
    bool b_in = false;
    bool b_disconnect_in = false;
    const std::string busy = (gone ? " lost " : " got ") + pipe_busy_reply();
    const RequestHandler handle = [&](const PipeRequest& request) {
      const std::string who(request.user);
      pipe.record(who + " runs " + std::string(request.bytes));
      if (who != "B" && ++connects == 1) {
        // Past the room their newcomers are turned away.
        turned_away = pipe.wait_for_event_ending(busy, 10s);
        pipe.release_b("status");
        // B's status has joined the turns while this connect runs.
        b_in = pipe.wait_for_event("B asked the store", 10s);
      } else if (who == "B" && request.bytes == "status") {
        pipe.release_b("disconnect");
        // B's disconnect has joined the turns while this status runs.
        b_disconnect_in = eventually_true([&] { return request.stop_asked.load(); }, 10s);
        pipe.record("B's disconnect waits");
      }
      return HandledRequest{who + " answered " + std::string(request.bytes)};
    };
    const auto [served, events] = serve_until(
        pipe, 64, handle, false, {"B got B answered status", "B got B answered disconnect"});
    ASSERT_TRUE(served) << telling(events);
    EXPECT_TRUE(turned_away);
    EXPECT_TRUE(b_in);
    EXPECT_TRUE(b_disconnect_in);
    // B's status waits for no more than the connect that runs and one of each other user's; its
    // disconnect, sent while the status runs, for one of each other user's.
    auto connects_between = [&](const std::string& from, const std::string& to) {
      const auto begin = std::find(events.begin(), events.end(), from);
      const auto end = std::find(begin, events.end(), to);
      EXPECT_NE(end, events.end()) << to;
      return std::count_if(begin, end,
                           [](const std::string& e) { return e.ends_with(" runs connect"); });
    };
    EXPECT_LE(connects_between("B asked the store", "B runs status"), 3)
        << ::testing::PrintToString(events);
    EXPECT_LE(connects_between("B's disconnect waits", "B runs disconnect"), 3)
        << ::testing::PrintToString(events);
  }
}

}  // namespace
}  // namespace kivo::service
