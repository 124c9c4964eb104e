#include "program/program.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo::service {

using platform::PipeConnect;
using platform::PipeRead;
using platform::PipeWrite;

namespace {

using State = ClientState;

// One client of an instance while it is counted among the holders. Its state moves on under the
// holders' lock, but for the step from Waiting, which the turns take (Running) or the holders do
// (Refused, when it gives up its instance for room): each by a compare-and-swap, so that exactly
// one of them wins.
struct Held {
  Held(platform::PipeInstance& client, std::string arrived_as)
      : instance(client), user(std::move(arrived_as)) {}
  platform::PipeInstance& instance;
  std::string user;
  std::atomic<State> state{State::Silent};
};

// The clients that hold the loop's instances, in order of arrival, so that a newcomer can make
// room for itself (client_to_drop).
class Holders {
 public:
  Holders(int instances, RequestTurns& turns) : instances_(instances), turns_(turns) {}

  // When fewer threads could be started than asked for.
  void set_instances(int instances) {
    std::lock_guard lock(mutex_);
    instances_ = instances;
  }

  // Counts the newcomer in, making room as client_to_drop says.
  void arrived(Held& client) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(&client);
      // A waiting request may take its turn meanwhile; the choice is made again then.
      for (;;) {
        std::vector<HeldInstance>& held = view_;
        std::vector<Held*>& at = at_;
        held.clear();
        at.clear();
        for (Held* e : entries_) {
          const State state = e->state.load();
          if (state == State::Dropped) continue;  // on its way out
          held.push_back({e->user, state});
          at.push_back(e);
        }
        const auto drop = client_to_drop(held, instances_);
        if (!drop) break;
        Held& chosen = *at[*drop];
        if (&chosen == &client) {
          client.state = State::Refused;
          break;
        }
        State expected = held[*drop].state;
        if (expected == State::Waiting) {
          // It gets the busy reply in place of its turn.
          if (!chosen.state.compare_exchange_strong(expected, State::Refused)) continue;
          wake = true;
          break;
        }
        // Its owner's read or wait fails at once (one refused while it waited for its turn leaves
        // the turns at once); the owner then disconnects it and makes a fresh instance.
        chosen.state = State::Dropped;
        chosen.instance.drop_client();
        wake = true;
        break;
      }
    }
    if (wake) turns_.wake();
  }

  // Its request has been read: from now on its user is the one the connection itself names. It
  // waits for its turn, unless it was refused already or request_admitted says no. False: it gets
  // the busy reply (also when it was dropped and its request had arrived all the same: it was no
  // longer counted).
  bool read(Held& client, std::string user) {
    std::lock_guard lock(mutex_);
    client.user = std::move(user);
    if (client.state != State::Silent) return false;
    view_.clear();
    for (const Held* e : entries_) view_.push_back({e->user, e->state.load()});
    const bool within = request_admitted(view_, client.user, instances_);
    client.state = within ? State::Waiting : State::Refused;
    return within;
  }
  // Its reply is written now (or the busy one): it is answered.
  void answered(Held& client) {
    std::lock_guard lock(mutex_);
    if (client.state != State::Dropped) client.state = State::Answered;
  }
  void left(Held& client) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, &client);
  }

 private:
  std::mutex mutex_;
  int instances_;
  RequestTurns& turns_;
  std::vector<Held*> entries_;  // in order of arrival; each alive while listed
  // Kept from one look to the next, so that a look under the lock allocates nothing.
  std::vector<HeldInstance> view_;
  std::vector<Held*> at_;
};

// The request of one connection, or none when the connection ends without one.
std::optional<std::string> read_request(const PipeLoopContext& ctx,
                                        platform::PipeInstance& instance) {
  std::string last;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    PipeRead r = instance.read(kMaxRequestBytes, kIoPause);
    if (r.kind == PipeRead::Kind::Data && !r.bytes.empty()) return std::move(r.bytes);
    if (ctx.stop.load()) return std::nullopt;
    if (r.kind == PipeRead::Kind::Failed) return std::nullopt;
    // Nothing within the pause, or the first part of a message longer than the buffer: whatever
    // the next successful read brings is the request.
    last = std::move(r.bytes);
  }
  if (!last.empty()) return last;
  return std::nullopt;
}

// The request of one connection if it has arrived already, else none.
std::optional<std::string> request_there(platform::PipeInstance& instance) {
  PipeRead r = instance.read(kMaxRequestBytes, std::chrono::milliseconds(0));
  if (r.kind == PipeRead::Kind::Data && !r.bytes.empty()) return std::move(r.bytes);
  return std::nullopt;
}

void write_reply(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                 std::string_view reply) {
  for (int attempt = 0; attempt < kWriteAttempts && !ctx.stop.load(); ++attempt) {
    PipeWrite w = instance.write(reply, kIoPause);
    if (w.kind == PipeWrite::Kind::Written && w.written == reply.size()) return;
    if (w.kind == PipeWrite::Kind::Failed) return;
  }
}

// Disconnecting discards a reply the client has not read yet, so give the client a bounded time
// to take it or to hang up first.
void wait_for_reply_taken(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                          int attempts) {
  for (int attempt = 0; attempt < attempts && !ctx.stop.load(); ++attempt) {
    if (instance.wait_reply_taken(kIoPause)) return;
  }
}

// What the instances share when there are several.
struct Shared {
  RequestTurns turns;
  Holders holders;
  const QueryAnswers& queries;
};

RequestTurns::Kind turn_kind(const QueryAnswers& queries, std::string_view request) {
  if (!queries.kind_of) return RequestTurns::Kind::Change;
  switch (queries.kind_of(request)) {
    case RequestKind::Query:
      return queries.answer_from_store ? RequestTurns::Kind::Query : RequestTurns::Kind::Change;
    case RequestKind::Disconnect:
      return RequestTurns::Kind::Disconnect;
    case RequestKind::Change:
      break;
  }
  return RequestTurns::Kind::Change;
}

// The reply to a request that waits for its turn among the other instances' requests: none when
// the service stopped first, the busy reply when its client gave up its instance meanwhile.
std::optional<std::string> answer_in_turn(Shared& shared, Held& client, const std::string& request,
                                          const RequestHandler& handle) {
  const RequestTurns::Kind kind = turn_kind(shared.queries, request);
  RequestTurns::StoreAnswer from_store;
  if (kind == RequestTurns::Kind::Query) {
    from_store = [&](bool fresh) {
      return shared.queries.answer_from_store(request, client.user, fresh);
    };
  }
  auto waited = shared.turns.wait(client.user, kind, &client.state, from_store);
  switch (waited.turn) {
    case RequestTurns::Turn::Taken: {
      struct Finished {
        RequestTurns& turns;
        bool stored_checked = false;
        ~Finished() { turns.finished(stored_checked); }
      } finished{shared.turns};
      HandledRequest handled =
          handle(PipeRequest{request, client.instance, client.user, shared.turns.stop_asked()});
      finished.stored_checked = handled.stored_checked;
      return std::move(handled.reply);
    }
    case RequestTurns::Turn::Aside:
      return std::move(waited.reply);
    case RequestTurns::Turn::Refused:
      return pipe_busy_reply();
    case RequestTurns::Turn::Stopped:
      break;
  }
  return std::nullopt;
}

// One connected client. With `shared`, it is counted among the holders of the instances, and its
// request waits for its turn, so that requests are handled one after another, and one user after
// another, whatever the number of instances; a client whose user holds its share already, or that
// gives up its instance for room, gets the busy reply instead. It holds its instance until its
// request has had its turn, also when the client has gone meanwhile: the request's effects stay,
// and it counts in its user's share.
void serve_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                  const RequestHandler& handle, Shared* shared) {
  std::optional<Held> held;
  if (shared != nullptr) {
    held.emplace(instance, instance.client_user());
    shared->holders.arrived(*held);
  }
  // A newcomer turned away at once gets the busy reply only when its request is there already:
  // one that waits for its request would hold the instance for the next newcomer.
  const bool turned_away = held && held->state.load() == State::Refused;
  if (auto request = turned_away ? request_there(instance) : read_request(ctx, instance)) {
    std::optional<std::string> reply;
    bool busy = false;
    if (shared == nullptr) {
      if (!ctx.stop.load()) {
        // Alone, the handler knows its client as the connection names it now.
        const std::atomic<bool> never{false};
        reply = handle(PipeRequest{*request, instance, instance.client_user(), never}).reply;
      }
    } else if (!shared->holders.read(*held, instance.client_user())) {
      busy = !ctx.stop.load();
      if (busy) reply = pipe_busy_reply();
    } else {
      reply = answer_in_turn(*shared, *held, *request, handle);
      busy = reply && held->state.load() != State::Running;
    }
    request.reset();
    if (reply) {
      if (shared != nullptr) shared->holders.answered(*held);
      write_reply(ctx, instance, *reply);
      // A client turned away with the busy reply takes it at once or not at all.
      wait_for_reply_taken(ctx, instance, busy ? kBusyHangUpAttempts : kHangUpAttempts);
    }
  }
  instance.disconnect();
  if (shared != nullptr) shared->holders.left(*held);
}

// A fresh instance, tried again every 250 ms until one is made; none once the stop flag is set.
std::unique_ptr<platform::PipeInstance> fresh_instance(const PipeLoopContext& ctx) {
  while (!ctx.stop.load()) {
    auto made = ctx.server.create_instance(kPipeBufferSize);
    if (made) return std::move(*made);
    ctx.sleeper.sleep_for(kPipeRetryPause);
  }
  return nullptr;
}

// One instance after another on this thread, each replaced before it closes.
void serve_instances(const PipeLoopContext& ctx, const RequestHandler& handle, Shared* shared) {
  auto current = fresh_instance(ctx);
  while (current) {
    // Waits for a client or the stop, whichever comes first.
    if (current->wait_for_client() == PipeConnect::Connected) {
      serve_client(ctx, *current, handle, shared);
    }
    // The next instance exists before this one closes, so the name is never free for a moment
    // in which another process could create it with an access list of its own. Once the stop
    // flag is set there is none.
    auto next = fresh_instance(ctx);
    current = std::move(next);
  }
}

}  // namespace

std::string pipe_busy_reply() {
  return status_line(make_status(TunnelState::Error,
                                 "tunnel service busy: this user's requests already hold their "
                                 "share of the service's pipe; try again once they are answered"));
}

namespace {

// How many clients each user holds: few users, so a short list.
class UserCounts {
 public:
  void add(std::string_view user) {
    for (auto& [who, count] : counts_) {
      if (who == user) {
        ++count;
        return;
      }
    }
    counts_.emplace_back(user, 1);
  }
  int of(std::string_view user) const {
    for (const auto& [who, count] : counts_) {
      if (who == user) return count;
    }
    return 0;
  }
  // The user who holds more than `user` does, the most among them; `user` when nobody does.
  std::string_view most_above(std::string_view user) const {
    int most = of(user);
    for (const auto& [who, count] : counts_) {
      if (count > most) {
        most = count;
        user = who;
      }
    }
    return user;
  }

 private:
  std::vector<std::pair<std::string_view, int>> counts_;
};

bool holds_its_instance(State state) {
  return state == State::Silent || state == State::Waiting || state == State::Running;
}

}  // namespace

std::optional<std::size_t> client_to_drop(std::span<const HeldInstance> held, int instances) {
  // With one instance there is nobody to make room for.
  if (held.empty() || instances < 2) return std::nullopt;
  UserCounts holding;
  for (const auto& h : held) holding.add(h.user);
  const std::size_t newcomer = held.size() - 1;
  std::string_view user = held[newcomer].user;
  const int share = pipe_user_share(instances);
  if (holding.of(user) <= share) {
    if (held.size() <= static_cast<std::size_t>(share)) return std::nullopt;
    user = holding.most_above(user);
  }
  // Its newest client that is not being answered, those that cost least to let go first. A
  // waiting request makes room only for another user's newcomer: one of its own user's would
  // just take its place.
  const bool own = held[newcomer].user == user;
  for (const State state : {State::Silent, State::Refused, State::Answered, State::Waiting}) {
    if (own && state == State::Waiting) break;
    for (std::size_t i = newcomer; i-- > 0;) {
      if (held[i].user == user && held[i].state == state) return i;
    }
  }
  if (own) return newcomer;
  return std::nullopt;
}

bool request_admitted(std::span<const HeldInstance> held, std::string_view user, int instances) {
  if (instances < 2) return true;
  UserCounts holding;
  int total = 0;
  for (const auto& h : held) {
    if (!holds_its_instance(h.state)) continue;
    holding.add(h.user);
    ++total;
  }
  const int share = pipe_user_share(instances);
  if (holding.of(user) > share) return false;
  return total <= share || holding.most_above(user) != user;
}

void serve_pipe_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                       const RequestHandler& handle) {
  serve_client(ctx, instance, handle, nullptr);
}

void run_pipe_loop(const PipeLoopContext& ctx, const RequestHandler& handle,
                   const QueryAnswers& queries) {
  if (ctx.instances <= 1) {
    serve_instances(ctx, handle, nullptr);
    return;
  }
  Shared shared{RequestTurns(ctx.stop, ctx.clock), Holders(ctx.instances, shared.turns), queries};
  std::vector<std::thread> others;
  for (int i = 1; i < ctx.instances; ++i) {
    try {
      others.emplace_back(serve_instances, std::cref(ctx), std::cref(handle), &shared);
    } catch (const std::system_error&) {
      break;  // fewer instances at once, still served
    }
  }
  shared.holders.set_instances(static_cast<int>(others.size()) + 1);
  serve_instances(ctx, handle, &shared);
  for (auto& t : others) t.join();
}

TurnOrder::Ticket TurnOrder::join(std::string_view user) {
  auto it = waiting_.find(user);
  if (it == waiting_.end()) {
    it = waiting_.emplace(std::string(user), std::deque<Ticket>{}).first;
    // The running user's turn comes again once its request is finished.
    if (running_ != user) round_.push_back(it->first);
  }
  it->second.push_back(tickets_);
  return tickets_++;
}

std::optional<std::string> TurnOrder::remove(Ticket ticket) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (std::erase(it->second, ticket) == 0) continue;
    std::string user = it->first;
    if (it->second.empty()) {
      std::erase(round_, user);
      waiting_.erase(it);
    }
    return user;
  }
  return std::nullopt;
}

void TurnOrder::leave(Ticket ticket) { (void)remove(ticket); }

std::optional<TurnOrder::Ticket> TurnOrder::next() const {
  if (round_.empty()) return std::nullopt;
  return waiting_.find(round_.front())->second.front();
}

void TurnOrder::take(Ticket ticket) {
  if (auto user = remove(ticket)) {
    std::erase(round_, *user);
    running_ = std::move(*user);
  }
}

void TurnOrder::finished() {
  if (running_ && waiting_.contains(*running_)) round_.push_back(*running_);
  running_.reset();
}

bool RequestTurns::store_fresh() {
  return checked_ && clock_.steady_now() - *checked_ < kStoredStatusFresh;
}

RequestTurns::Waited RequestTurns::leave(TurnOrder::Ticket ticket, Kind kind, Turn turn,
                                         std::string reply) {
  order_.leave(ticket);
  if (kind == Kind::Disconnect && --disconnects_waiting_ == 0) stop_asked_ = false;
  changed_.notify_all();
  return {turn, std::move(reply)};
}

RequestTurns::Waited RequestTurns::wait(std::string_view user, Kind kind,
                                        std::atomic<ClientState>* client,
                                        const StoreAnswer& from_store) {
  std::unique_lock lock(mutex_);
  const TurnOrder::Ticket ticket = order_.join(user);
  if (kind == Kind::Disconnect && ++disconnects_waiting_ == 1) stop_asked_ = true;
  // The client's Waiting turns Running here, unless the holders refused it first.
  auto runs = [&] {
    ClientState waiting = ClientState::Waiting;
    return client == nullptr || client->compare_exchange_strong(waiting, ClientState::Running);
  };
  auto refused = [&] {
    if (client == nullptr) return false;
    const ClientState state = client->load();
    return state == ClientState::Refused || state == ClientState::Dropped;
  };
  for (;;) {
    // The service is stopping: a request that waited for its turn is not started any more.
    if (stop_.load()) return leave(ticket, kind, Turn::Stopped);
    if (refused()) return leave(ticket, kind, Turn::Refused);
    // The queries waiting behind a change need not wait for it, when the store can tell the truth.
    const bool aside = kind == Kind::Query && from_store && running_ && *running_ != Kind::Query;
    if (aside) {
      const bool fresh = store_fresh();
      lock.unlock();
      std::optional<std::string> stored = from_store(fresh);
      lock.lock();
      if (stored) {
        if (!runs()) return leave(ticket, kind, Turn::Refused);
        return leave(ticket, kind, Turn::Aside, std::move(*stored));
      }
    }
    if (!running_ && order_.next() == ticket) {
      if (!runs()) return leave(ticket, kind, Turn::Refused);
      order_.take(ticket);
      if (kind == Kind::Disconnect && --disconnects_waiting_ == 0) stop_asked_ = false;
      running_ = kind;
      // The queries waiting behind a change need not wait for it.
      if (kind != Kind::Query) changed_.notify_all();
      return {Turn::Taken, {}};
    }
    // A query the store could not answer looks again soon: the change that runs removes the
    // session's record within moments of taking the session down.
    if (aside) {
      changed_.wait_for(lock, kStoreLookPause);
    } else {
      changed_.wait(lock);
    }
  }
}

void RequestTurns::finished(bool stored_checked) {
  std::lock_guard lock(mutex_);
  if (stored_checked) checked_ = clock_.steady_now();
  order_.finished();
  running_.reset();
  changed_.notify_all();
}

void RequestTurns::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace kivo::service
