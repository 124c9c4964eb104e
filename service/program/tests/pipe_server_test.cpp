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
      b_spoke{"uid 65534", false}, c{"uid 7", true}, a_refused{"uid 1000", false, true};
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
      // Requests waiting for their turn count like silent clients, and so do clients being
      // refused: past its share, the user's client that has had its busy reply goes (and the loop
      // refuses the newcomer in its place).
      {"past three quarters, one refused and the others waiting: the refused one",
       {a_spoke, a_spoke, a_refused, a_spoke, a_spoke, a_spoke, a},
       8,
       2},
      {"past three quarters, silent and refused: the silent one",
       {a_refused, a_spoke, a_spoke, a_spoke, a_spoke, a, a},
       8,
       5},
      {"every one held: the biggest holder's refused client", {b, a_refused, a_spoke, c}, 4, 1},
      {"one instance", {a}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_to_drop(c.held, c.instances), c.dropped);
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

// While a change runs, a query is answered aside at once rather than waiting for it; while a
// query runs, the next one waits for its turn.
TEST(RequestTurns, AQueryIsAnsweredAsideOnlyWhileAChangeRuns) {
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  // A checked status stands behind the store.
  ASSERT_EQ(turns.wait("uid 0", RequestTurns::Kind::Query), RequestTurns::Turn::Taken);
  turns.finished(true);
  ASSERT_EQ(turns.wait("uid 65534", RequestTurns::Kind::Change), RequestTurns::Turn::Taken);
  auto query = std::async(std::launch::async,
                          [&] { return turns.wait("uid 0", RequestTurns::Kind::Query); });
  const bool at_once = query.wait_for(10s) == std::future_status::ready;
  turns.finished();  // frees a query that waited, so the test ends either way
  ASSERT_TRUE(at_once);
  EXPECT_EQ(query.get(), RequestTurns::Turn::Aside);

  ASSERT_EQ(turns.wait("uid 65534", RequestTurns::Kind::Query), RequestTurns::Turn::Taken);
  auto second = std::async(std::launch::async,
                           [&] { return turns.wait("uid 0", RequestTurns::Kind::Query); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  turns.finished();
  EXPECT_EQ(second.get(), RequestTurns::Turn::Taken);
  turns.finished();
}

// Once the stop flag is set, the requests that waited for the one running are not started.
TEST(RequestTurns, StopDropsTheWaitingRequests) {
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  ASSERT_EQ(turns.wait("uid 0", RequestTurns::Kind::Query), RequestTurns::Turn::Taken);
  turns.finished(true);
  ASSERT_EQ(turns.wait("uid 0", RequestTurns::Kind::Change), RequestTurns::Turn::Taken);
  std::vector<std::future<RequestTurns::Turn>> waiting;
  for (const auto kind :
       {RequestTurns::Kind::Change, RequestTurns::Kind::Change, RequestTurns::Kind::Query}) {
    waiting.push_back(std::async(std::launch::async, [&turns, kind] {
      const auto turn = turns.wait("uid 65534", kind);
      if (turn == RequestTurns::Turn::Taken) turns.finished();
      return turn;
    }));
  }
  // The query does not wait for the change: it is answered aside, before the stop or after it.
  waiting.back().wait();
  stop = true;
  turns.finished();
  for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].get(), RequestTurns::Turn::Stopped);
  }
  EXPECT_EQ(turns.wait("uid 0", RequestTurns::Kind::Query), RequestTurns::Turn::Stopped);
}

// A stored answer stands for a checked status for 5 s only. A change that stored nothing (a
// connect refused before it touched the session) does not refresh it, however often it comes: a
// query then waits for its turn and runs its checks. A disconnect, or a connect that brought a
// tunnel up, stored a status it had just checked.
TEST(RequestTurns, TheStoreAnswersOnlyWhileACheckedStatusStandsBehindIt) {
  using Turn = RequestTurns::Turn;
  using Kind = RequestTurns::Kind;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> checked_ago;  // none: never
    bool refused_changes_since;  // changes that stored nothing ran since, back to back
    Turn turn;
  };
  const std::vector<Case> cases = {
      {"nothing checked yet", std::nullopt, false, Turn::Taken},
      {"checked 4.9 s ago", 4900ms, false, Turn::Aside},
      {"checked 4.9 s ago, refused connects since", 4900ms, true, Turn::Aside},
      {"checked 5 s ago", 5000ms, false, Turn::Taken},
      {"checked 5 s ago, refused connects since", 5000ms, true, Turn::Taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    FakeClock clock;
    RequestTurns turns(stop, clock);
    if (c.checked_ago) {
      ASSERT_EQ(turns.wait("uid 0", Kind::Query), Turn::Taken);
      turns.finished(true);
    }
    const auto ago = c.checked_ago.value_or(60s);
    if (c.refused_changes_since) {
      for (auto spent = 0ms; spent < ago; spent += 100ms) {
        ASSERT_EQ(turns.wait("uid 65534", Kind::Change), Turn::Taken);
        clock.advance(100ms);
        turns.finished(false);
      }
    } else {
      clock.advance(ago);
    }
    ASSERT_EQ(turns.wait("uid 65534", Kind::Change), Turn::Taken);
    auto query = std::async(std::launch::async, [&] { return turns.wait("uid 0", Kind::Query); });
    if (c.turn == Turn::Aside) {
      const bool at_once = query.wait_for(10s) == std::future_status::ready;
      turns.finished(false);
      ASSERT_TRUE(at_once);
      EXPECT_EQ(query.get(), Turn::Aside);
      continue;
    }
    // It waits for the change that runs, then takes its turn.
    EXPECT_EQ(query.wait_for(50ms), std::future_status::timeout);
    turns.finished(false);
    EXPECT_EQ(query.get(), Turn::Taken);
    turns.finished(true);
    // Its checks stand behind the store now.
    ASSERT_EQ(turns.wait("uid 65534", Kind::Change), Turn::Taken);
    EXPECT_EQ(turns.wait("uid 0", Kind::Query), Turn::Aside);
    turns.finished(false);
  }
  // A change that stored a checked status refreshes the store as a query does.
  std::atomic<bool> stop{false};
  FakeClock clock;
  RequestTurns turns(stop, clock);
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change), Turn::Taken);
  turns.finished(true);
  clock.advance(4s);
  ASSERT_EQ(turns.wait("uid 65534", Kind::Change), Turn::Taken);
  EXPECT_EQ(turns.wait("uid 0", Kind::Query), Turn::Aside);
  turns.finished(false);
}

// A pipe that two users' clients reach, for the loop on many instances: user A (named `a_user`)
// keeps `a_clients` clients connected, each sending `a_request` and coming back at once once it
// has its answer (or, when `a_gone`, as soon as it has written: its reply cannot be written);
// user B's requests come when the test releases them, each on a client of its own. What the
// clients send and get is recorded in order.
class TwoUsersPipe final : public platform::PipeServer {
 public:
  TwoUsersPipe(int a_clients, std::string a_request, std::string a_user = "A", bool a_gone = false)
      : a_clients_(a_clients),
        a_request_(std::move(a_request)),
        a_user_(std::move(a_user)),
        a_gone_(a_gone) {}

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
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  class Client final : public platform::PipeInstance {
   public:
    explicit Client(TwoUsersPipe& pipe) : pipe_(pipe) {}
    PipeConnect wait_for_client() override {
      auto who = pipe_.next_client();
      if (!who) return PipeConnect::Stopped;
      std::tie(user_, request_) = std::move(*who);
      return PipeConnect::Connected;
    }
    PipeRead read(std::size_t, std::chrono::milliseconds) override {
      pipe_.record(user_ + " sent " + request_);
      return read_data(request_);
    }
    PipeWrite write(std::string_view message, std::chrono::milliseconds) override {
      if (user_ != "B" && pipe_.a_gone_) {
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
    void disconnect() override { pipe_.left(user_); }
    std::string client_user() override { return user_; }
    void drop_client() override {}

   private:
    TwoUsersPipe& pipe_;
    std::string user_, request_;
  };

  // The next client to connect, B's first; none once the server stops waiting.
  std::optional<std::pair<std::string, std::string>> next_client() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !b_waiting_.empty() || a_live_ < a_clients_; });
    if (stopped_) return std::nullopt;
    if (!b_waiting_.empty()) {
      std::pair<std::string, std::string> b{"B", b_waiting_.front()};
      b_waiting_.pop_front();
      return b;
    }
    ++a_live_;
    return std::pair<std::string, std::string>{a_user_, a_request_};
  }
  void left(const std::string& user) {
    std::lock_guard lock(mutex_);
    if (user != "B") --a_live_;
    changed_.notify_all();
  }

  const int a_clients_;
  const std::string a_request_;
  const std::string a_user_;
  const bool a_gone_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> b_waiting_;
  std::vector<std::string> events_;
  int a_live_ = 0;
  bool stopped_ = false;
};

// Runs the loop on `instances` of the pipe until the event `until` (30 s at most): "status" is the
// query, "stored" its answer from the store, and every change stored a checked status or none.
// Whether `until` came, and the events.
std::pair<bool, std::vector<std::string>> serve_until(TwoUsersPipe& pipe, int instances,
                                                      const RequestHandler& handle,
                                                      bool changes_store_checked,
                                                      const std::string& until) {
  const QueryAnswers queries{
      [](std::string_view request) { return request == "status"; },
      [](std::string_view, std::string_view) { return std::string("stored"); },
      [changes_store_checked](std::string_view, std::string_view) { return changes_store_checked; }};
  std::atomic<bool> stop{false};
  PipeLoopContext ctx{pipe, platform::system_sleeper(), stop, instances};
  std::thread loop([&] { run_pipe_loop(ctx, handle, queries); });
  const bool came = pipe.wait_for_event(until, 30s);
  stop = true;
  pipe.stop_waiting();
  loop.join();
  return {came, pipe.events()};
}

// The loop on many instances with one user's clients looping connects: another user's status is
// answered while a connect runs, from what is stored, and its disconnect waits for no more than
// one connect besides the one running, whoever the users are (the service program's own test of
// this needs a second account on the machine).
TEST(PipeLoop, LoopingConnectsOfOneUserKeepNoOtherWaiting) {
  TwoUsersPipe pipe(8, "connect");
  std::atomic<int> connects{0};
  bool status_answered = false;
  const RequestHandler handle = [&](std::string_view request, platform::PipeInstance& client) {
    const std::string who = client.client_user();
    pipe.record(who + " runs " + std::string(request));
    if (who == "A") {
      const int n = ++connects;
      if (n == 3) {
        pipe.release_b("status");
        status_answered = pipe.wait_for_event("B got stored", 10s);
      } else if (n == 4) {
        pipe.release_b("disconnect");
        // B's request joins the turns while this one still runs.
        pipe.wait_for_event("B sent disconnect", 10s);
        std::this_thread::sleep_for(50ms);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return who + " answered " + std::string(request);
  };
  // Each of A's connects brings a tunnel up: a checked status stands behind the store.
  const auto [served, events] =
      serve_until(pipe, 16, handle, true, "B got B answered disconnect");
  ASSERT_TRUE(served) << ::testing::PrintToString(events);
  EXPECT_TRUE(status_answered);
  EXPECT_EQ(std::count(events.begin(), events.end(), "B runs status"), 0);
  const auto asked = std::find(events.begin(), events.end(), "B sent disconnect");
  const auto ran = std::find(asked, events.end(), "B runs disconnect");
  EXPECT_LE(std::count(asked, ran, "A runs connect"), 1) << ::testing::PrintToString(events);
}

// One user's 20 clients on 8 instances, each writing a connect and waiting for its turn, the first
// of which runs until another user's status has been read: they once held every instance, and
// nobody else could reach the pipe. Their waiting requests count in their share (6), the clients
// beyond it get the busy reply at once, so the other user's status finds an instance while that
// connect still runs. Nothing checked stands behind the store (the connects store nothing, as
// refused ones do), so the status waits for its turn and runs its checks. The same when
// their clients have gone once they have written (the requests still count until they have run)
// and when none of them can be identified: every one is of the unknown user, one user.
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
    TwoUsersPipe pipe(20, "connect", c.user, c.gone);
    std::atomic<int> connects{0};
    bool refused = false;
    bool b_in = false;
    const RequestHandler handle = [&](std::string_view request, platform::PipeInstance& client) {
      const std::string who = client.client_user();
      pipe.record(who + " runs " + std::string(request));
      if (who != "B" && ++connects == 1) {
        // The instances they do not hold turn their clients away.
        refused = pipe.wait_for_event(who + (c.gone ? " lost " : " got ") + pipe_busy_reply(), 10s);
        pipe.release_b("status");
        b_in = pipe.wait_for_event("B sent status", 10s);
      }
      return who + " answered " + std::string(request);
    };
    const auto [served, events] = serve_until(pipe, 8, handle, false, "B got B answered status");
    ASSERT_TRUE(served) << ::testing::PrintToString(events);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(b_in);
    EXPECT_EQ(std::count(events.begin(), events.end(), "B runs status"), 1);
  }
}

}  // namespace
}  // namespace kivo::service
