#include "program/program.hpp"

#include <algorithm>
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

// The clients that hold the loop's instances, in order of arrival, so that a newcomer can make
// room for itself (client_to_drop).
class Holders {
 public:
  explicit Holders(int instances) : instances_(instances) {}

  // When fewer threads could be started than asked for.
  void set_instances(int instances) {
    std::lock_guard lock(mutex_);
    instances_ = instances;
  }

  // Counts the newcomer in, making room as client_to_drop says.
  void arrived(platform::PipeInstance& instance, const std::string& user) {
    std::lock_guard lock(mutex_);
    entries_.push_back({&instance, {user, true, false}, false});
    // Those already dropped are on their way out.
    std::vector<HeldInstance> held;
    std::vector<std::size_t> at;
    held.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].dropped) continue;
      held.push_back(entries_[i].held);
      at.push_back(i);
    }
    const auto drop = client_to_drop(held, instances_);
    if (drop && at[*drop] + 1 < entries_.size()) {
      // Its owner's read or wait fails at once; the owner then disconnects it and makes a fresh
      // instance.
      Entry& chosen = entries_[at[*drop]];
      chosen.instance->drop_client();
      chosen.dropped = true;
    }
    if (instances_ < 2) return;
    // The newcomer is refused when it is the one to go, and while its user's clients that are not
    // refused would hold more than its share with it.
    const auto admitted = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.held.user == user && !e.dropped && !e.held.refused;
    });
    if ((drop && at[*drop] + 1 == entries_.size()) || admitted > pipe_user_share(instances_)) {
      entries_.back().held.refused = true;
    }
  }
  // Whether the client's request, now read, may wait for its turn: not when it was refused, nor
  // when it was dropped and its request had arrived all the same (it was no longer counted).
  bool admitted(platform::PipeInstance& instance) {
    std::lock_guard lock(mutex_);
    auto it = find(instance);
    return it != entries_.end() && !it->held.refused && !it->dropped;
  }
  void spoke(platform::PipeInstance& instance) {
    std::lock_guard lock(mutex_);
    if (auto it = find(instance); it != entries_.end()) it->held.silent = false;
  }
  void left(platform::PipeInstance& instance) {
    std::lock_guard lock(mutex_);
    if (auto it = find(instance); it != entries_.end()) entries_.erase(it);
  }

 private:
  struct Entry {
    platform::PipeInstance* instance;  // alive while listed: its owner takes it out first
    HeldInstance held;
    bool dropped;
  };

  std::vector<Entry>::iterator find(const platform::PipeInstance& instance) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.instance == &instance; });
  }

  std::mutex mutex_;
  int instances_;
  std::vector<Entry> entries_;  // in order of arrival
};

// The request of one connection, or none when the connection ends without one. The client is
// silent no more from its first byte on.
std::optional<std::string> read_request(const PipeLoopContext& ctx,
                                        platform::PipeInstance& instance, Holders* holders) {
  std::string last;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    PipeRead r = instance.read(kMaxRequestBytes, kIoPause);
    if (holders != nullptr && !r.bytes.empty()) holders->spoke(instance);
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
void wait_for_reply_taken(const PipeLoopContext& ctx, platform::PipeInstance& instance) {
  for (int attempt = 0; attempt < kHangUpAttempts && !ctx.stop.load(); ++attempt) {
    if (instance.wait_reply_taken(kIoPause)) return;
  }
}

// What the instances share when there are several.
struct Shared {
  RequestTurns turns;
  Holders holders;
  const QueryAnswers& queries;
};

// The reply to a request that waits for its turn among the other instances' requests; none when
// the service stopped first.
std::optional<std::string> answer_in_turn(Shared& shared, platform::PipeInstance& instance,
                                          const std::string& user, const std::string& request,
                                          const RequestHandler& handle) {
  const bool query = shared.queries.is_query && shared.queries.answer_from_store &&
                     shared.queries.is_query(request);
  switch (shared.turns.wait(user, query ? RequestTurns::Kind::Query : RequestTurns::Kind::Change)) {
    case RequestTurns::Turn::Taken: {
      struct Finished {
        RequestTurns& turns;
        bool stored_checked = false;
        ~Finished() { turns.finished(stored_checked); }
      } finished{shared.turns};
      std::string reply = handle(request, instance);
      finished.stored_checked =
          query || (shared.queries.stored_checked && shared.queries.stored_checked(request, reply));
      return reply;
    }
    case RequestTurns::Turn::Aside:
      return shared.queries.answer_from_store(request, user);
    case RequestTurns::Turn::Stopped:
      break;
  }
  return std::nullopt;
}

// One connected client. With `shared`, it is counted among the holders of the instances, and its
// request waits for its turn, so that requests are handled one after another, and one user after
// another, whatever the number of instances; a client whose user holds its share already gets the
// busy reply instead. It holds its instance until its request has had its turn, also when the
// client has gone meanwhile: the request's effects stay, and it counts in its user's share.
void serve_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                  const RequestHandler& handle, Shared* shared) {
  const std::string user = shared != nullptr ? instance.client_user() : std::string();
  if (shared != nullptr) shared->holders.arrived(instance, user);
  if (auto request = read_request(ctx, instance, shared != nullptr ? &shared->holders : nullptr)) {
    std::optional<std::string> reply;
    if (shared != nullptr && !shared->holders.admitted(instance)) {
      if (!ctx.stop.load()) reply = pipe_busy_reply();
    } else if (shared != nullptr) {
      reply = answer_in_turn(*shared, instance, user, *request, handle);
    } else if (!ctx.stop.load()) {
      reply = handle(*request, instance);
    }
    request.reset();
    if (reply) {
      write_reply(ctx, instance, *reply);
      wait_for_reply_taken(ctx, instance);
    }
  }
  instance.disconnect();
  if (shared != nullptr) shared->holders.left(instance);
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

std::optional<std::size_t> client_to_drop(const std::vector<HeldInstance>& held, int instances) {
  // With one instance there is nobody to make room for.
  if (held.empty() || instances < 2) return std::nullopt;
  std::map<std::string_view, int> holding;
  for (const auto& h : held) ++holding[h.user];
  const std::size_t newcomer = held.size() - 1;
  std::string_view user = held[newcomer].user;
  if (holding[user] <= pipe_user_share(instances)) {
    if (held.size() < static_cast<std::size_t>(instances)) return std::nullopt;
    for (const auto& [who, count] : holding) {
      if (count > holding[user]) user = who;
    }
  }
  // A silent client first; else one being refused, which has its answer already.
  for (const bool silent : {true, false}) {
    for (std::size_t i = 0; i < newcomer; ++i) {
      if (held[i].user == user && (silent ? held[i].silent : held[i].refused)) return i;
    }
  }
  if (held[newcomer].user == user) return newcomer;
  return std::nullopt;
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
  Shared shared{RequestTurns(ctx.stop, ctx.clock), Holders(ctx.instances), queries};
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

RequestTurns::Turn RequestTurns::wait(std::string_view user, Kind kind) {
  std::unique_lock lock(mutex_);
  const TurnOrder::Ticket ticket = order_.join(user);
  for (;;) {
    // The service is stopping: a request that waited for its turn is not started any more.
    if (stop_.load()) {
      order_.leave(ticket);
      changed_.notify_all();
      return Turn::Stopped;
    }
    // Without a recent check the store may tell of a tunnel that has gone: the query waits for
    // its turn and runs its checks.
    if (kind == Kind::Query && running_ == Kind::Change && store_fresh()) {
      order_.leave(ticket);
      return Turn::Aside;
    }
    if (!running_ && order_.next() == ticket) {
      order_.take(ticket);
      running_ = kind;
      // The queries waiting behind a change need not wait for it.
      if (kind == Kind::Change) changed_.notify_all();
      return Turn::Taken;
    }
    changed_.wait(lock);
  }
}

void RequestTurns::finished(bool stored_checked) {
  std::lock_guard lock(mutex_);
  if (stored_checked) checked_ = clock_.steady_now();
  order_.finished();
  running_.reset();
  changed_.notify_all();
}

}  // namespace kivo::service
