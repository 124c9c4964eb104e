// Relay loops on POSIX: one epoll instance per thread, edge-triggered sockets, splice() through a
// pipe per busy direction. Everything about one connection happens on its loop's thread, so it
// needs no lock; the loops share nothing but the listening sockets and their handlers.
#include "kivo/platform/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../common/relay_setup.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes one direction may move per wake before the loop turns to other connections.
constexpr std::size_t kTurnBudget = 16 << 20;
constexpr int kPipeSize = 1 << 20;  // what an unprivileged process may have
constexpr std::size_t kSpliceChunk = kPipeSize;
constexpr std::size_t kPooledPipes = 64;
constexpr auto kAcceptPause = std::chrono::milliseconds(20);

std::string errno_text(int code) {
  return system_error_text(code);
}

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Set once on the listening socket: every accepted socket inherits it.
void tune_listener(int fd) {
  set_no_delay(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The processors this process may run on: more loops than that would only take turns.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

std::optional<sockaddr_storage> to_sockaddr(const SocketAddress& address, socklen_t* size) {
  sockaddr_storage out{};
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    if (::inet_pton(AF_INET6, address.ip.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    *size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.ip.c_str(), &a->sin_addr) != 1) return std::nullopt;
    *size = sizeof(sockaddr_in);
  }
  return out;
}

class Loop;

// Whatever a registered descriptor's events go to.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void on_events(std::uint32_t events) = 0;
};

struct Pipe {
  int read = -1;
  int write = -1;
  explicit operator bool() const { return read >= 0; }
};

class Connection;

class ListenerEntry;

// One event loop: its thread, its epoll instance, its pipe pool and the work it defers.
class Loop {
 public:
  Loop() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "epoll");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;  // the wake descriptor
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  int epoll() const { return epoll_; }

  // Runs `task` on this loop's thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Work to finish after the current batch of events (a direction that used its budget).
  void defer(Connection* c) { deferred_.push_back(c); }
  // Freed after the current batch, when no event of it can still name the connection.
  void bury(Connection* c) { graves_.push_back(c); }
  // Runs `task` on this thread once `delay` has passed, unless its owner cancels it first.
  void after(const void* owner, std::chrono::milliseconds delay, std::function<void()> task) {
    timers_.push_back({owner, SteadyClock::now() + delay, std::move(task)});
  }
  void cancel_timers(const void* owner) {
    std::erase_if(timers_, [owner](const Timer& t) { return t.owner == owner; });
  }

  Pipe take_pipe() {
    if (!pipes_.empty()) {
      Pipe p = pipes_.back();
      pipes_.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    return {fds[0], fds[1]};
  }
  // An empty pipe goes back to the pool; one that still holds bytes is closed.
  void return_pipe(Pipe p, bool empty) {
    if (!p) return;
    if (empty && pipes_.size() < kPooledPipes) {
      pipes_.push_back(p);
      return;
    }
    ::close(p.read);
    ::close(p.write);
  }

 private:
  struct Timer {
    const void* owner;
    SteadyClock::time_point due;
    std::function<void()> task;
  };

  void run();
  int next_timeout() const {
    if (!deferred_.empty()) return 0;
    if (timers_.empty()) return -1;
    auto due = timers_.front().due;
    for (const auto& t : timers_) due = std::min(due, t.due);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
  }
  void run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  void run_timers() {
    const auto now = SteadyClock::now();
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : due) t.task();
  }
  void run_deferred();
  void free_graves();

  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<Connection*> deferred_;
  std::vector<Connection*> graves_;
  std::vector<Timer> timers_;
  std::vector<Pipe> pipes_;
};

// The process's loops: one per processor the process may use, started with the first listener and
// never stopped.
class Loops {
 public:
  static Loops& instance() {
    // Never destroyed: its threads run until the process ends.
    static Loops* loops = new Loops();
    return *loops;
  }
  std::size_t size() const { return loops_.size(); }
  Loop& at(std::size_t i) { return *loops_[i]; }

 private:
  Loops() {
    const std::size_t n = usable_processors();
    for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  std::vector<std::unique_ptr<Loop>> loops_;
};

std::atomic<std::size_t> g_threads{0};

// One socket of a connection, registered with the loop.
class Endpoint final : public Handler {
 public:
  Endpoint(Connection& c, int which) : connection_(c), which_(which) {}
  void on_events(std::uint32_t events) override;

 private:
  Connection& connection_;
  int which_;
};

// One relayed connection: the accepted socket, the upstream, the set-up operation in progress and
// the two directions of the relay. An operation that a callback asks for starts once the callback
// has returned, so callbacks never nest.
class Connection final : public relay_detail::SetupRequests {
 public:
  Connection(Loop& loop, int client) : loop_(loop), client_socket_(client) {
    fds_[kClient] = client;
  }
  ~Connection() override {
    (void)client_socket_.release();  // closed with fds_ below
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    for (auto& d : directions_) loop_.return_pipe(d.pipe, d.in_pipe == 0);
  }

  bool register_endpoint(int which) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.ptr = static_cast<Handler*>(&endpoints_[which]);
    return ::epoll_ctl(loop_.epoll(), EPOLL_CTL_ADD, fds_[which], &e) == 0;
  }

  const Socket& accepted() const override { return client_socket_; }

  // Called by the listener when the accepted connection is ready for its handler.
  void start(const std::function<void(RelayConnection&)>& handler) {
    run_handler(handler);
    drive();
  }

  void on_events(int which, std::uint32_t events) {
    if (closed_) return;
    const bool readable = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    if (!relaying_) {
      if (which == kClient) {
        client_readable_ = client_readable_ || readable;
        if (events & (EPOLLERR | EPOLLHUP)) drive();
        return;
      }
      if (readable) awaiting_reply_ = false;
      drive();
      return;
    }
    // Only the directions this event can move: the one that reads from this socket when it is
    // readable, the one that writes to it when it can take bytes again.
    const bool writable = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
    Direction& from_here = directions_[which == kClient ? 0 : 1];
    Direction& to_here = directions_[which == kClient ? 1 : 0];
    pump_some(readable ? &from_here : nullptr,
              writable && to_here.in_pipe > 0 ? &to_here : nullptr);
  }

  void resume() {
    if (!closed_ && relaying_) pump_all();
  }

  bool deferred_ = false;
  bool closed_ = false;

 private:
  static constexpr int kClient = 0;
  static constexpr int kUpstream = 1;
  enum class Progress { Done, Failed, Waiting };

  struct Direction {
    int from = -1;
    int to = -1;
    Pipe pipe;
    std::size_t in_pipe = 0;
    bool ended = false;
  };

  // Moves the set-up on as far as it goes now: each finished operation's callback runs, and what
  // it asks for next is tried at once.
  void drive() {
    while (!closed_) {
      if (relaying_) {
        if (fds_[kUpstream] < 0) return close();
        directions_[0] = Direction{kClient, kUpstream, Pipe{}, 0, false};
        directions_[1] = Direction{kUpstream, kClient, Pipe{}, 0, false};
        // A client that has sent nothing yet is not asked: its first bytes bring an event. The
        // upstream is, as bytes that came with the engine's answer bring none.
        return pump_some(client_readable_ ? &directions_[0] : nullptr, &directions_[1]);
      }
      if (op_ == Op::None) return close();
      const Progress p = progress();
      if (p == Progress::Waiting) return;
      deliver(p == Progress::Done);
    }
  }

  Progress progress() {
    switch (op_) {
      case Op::None:
        return Progress::Failed;
      case Op::Connect:
        return progress_connect();
      case Op::Send: {
        const int fd = fds_[kUpstream];
        if (fd < 0 || !setup_fits()) return Progress::Failed;
        while (setup_done_ < setup_size_) {
          const ssize_t n = ::send(fd, setup_.data() + setup_done_, setup_size_ - setup_done_,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && would_block(errno)) return Progress::Waiting;
          if (n <= 0) return Progress::Failed;
          setup_done_ += static_cast<std::size_t>(n);
        }
        // The engine answers what was just sent: its bytes come with an event, not before.
        awaiting_reply_ = true;
        return Progress::Done;
      }
      case Op::Receive: {
        const int fd = fds_[kUpstream];
        if (fd < 0 || !setup_fits()) return Progress::Failed;
        if (awaiting_reply_) return Progress::Waiting;
        while (setup_done_ < setup_size_) {
          // Exactly what was asked for: whatever follows belongs to the relay.
          const ssize_t n =
              ::recv(fd, setup_.data() + setup_done_, setup_size_ - setup_done_, MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && would_block(errno)) return Progress::Waiting;
          if (n <= 0) return Progress::Failed;
          setup_done_ += static_cast<std::size_t>(n);
        }
        return Progress::Done;
      }
    }
    return Progress::Failed;
  }

  // Done once the connect is under way: the greeting that follows is sent when the socket is
  // connected (a send before then would block), and a refused connect fails that send. On loopback
  // the handshake is often over by the time it is tried, so it costs no call to ask.
  Progress progress_connect() {
    socklen_t size = 0;
    auto address = to_sockaddr(target_, &size);
    if (!address || fds_[kUpstream] >= 0) return Progress::Failed;
    const int fd = ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Progress::Failed;
    fds_[kUpstream] = fd;
    // Loopback only: no keepalive, which only ever matters on a path that can lose its peer
    // silently.
    set_no_delay(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), size) != 0 &&
        errno != EINPROGRESS) {
      return Progress::Failed;
    }
    // Registered once the connect is under way, so its first event says how it went.
    return register_endpoint(kUpstream) ? Progress::Done : Progress::Failed;
  }

  void pump_all() { pump_some(&directions_[0], &directions_[1]); }

  void pump_some(Direction* first, Direction* second) {
    std::size_t budget = kTurnBudget;
    for (Direction* d : {first, second == first ? nullptr : second}) {
      if (d == nullptr) continue;
      if (!pump(*d, budget)) {
        // An error in either direction ends both.
        ::shutdown(fds_[kClient], SHUT_RDWR);
        ::shutdown(fds_[kUpstream], SHUT_RDWR);
        return close();
      }
    }
    if (directions_[0].ended && directions_[1].ended) return close();
    // A direction that used its turn goes on after the other connections of this loop had theirs.
    if (budget == 0 && !deferred_) {
      deferred_ = true;
      loop_.defer(this);
    }
  }

  // Moves what can move now; false on an error.
  bool pump(Direction& d, std::size_t& budget) {
    for (;;) {
      while (d.in_pipe > 0) {
        const ssize_t n = ::splice(d.pipe.read, nullptr, fds_[d.to], nullptr, d.in_pipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) return true;  // the writable event brings us back
        if (n <= 0) return false;
        d.in_pipe -= static_cast<std::size_t>(n);
        // A short write means the socket is full: its writable event brings us back, with no
        // need to be told so by one more call.
        if (d.in_pipe > 0) return true;
      }
      if (d.ended || budget == 0) return true;
      if (!d.pipe) d.pipe = loop_.take_pipe();
      if (!d.pipe) return false;  // no descriptor for a pipe: the connection cannot go on
      const ssize_t n = ::splice(fds_[d.from], nullptr, d.pipe.write, nullptr,
                                 std::min(kSpliceChunk, budget), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block(errno)) {
        // Drained: an idle direction holds no pipe.
        loop_.return_pipe(std::exchange(d.pipe, Pipe{}), true);
        return true;
      }
      if (n < 0) return false;
      if (n == 0) {
        d.ended = true;
        loop_.return_pipe(std::exchange(d.pipe, Pipe{}), true);
        ::shutdown(fds_[d.to], SHUT_WR);
        return true;
      }
      d.in_pipe = static_cast<std::size_t>(n);
      budget -= std::min(budget, static_cast<std::size_t>(n));
    }
  }

  // The sockets close (and so leave the epoll set) when the loop frees the connection after this
  // batch of events; events of this batch that still name it find it closed.
  void close() {
    if (closed_) return;
    closed_ = true;
    loop_.bury(this);
  }

  Loop& loop_;
  Socket client_socket_;
  int fds_[2] = {-1, -1};
  Endpoint endpoints_[2] = {Endpoint(*this, kClient), Endpoint(*this, kUpstream)};
  bool client_readable_ = false;  // the client's socket has had bytes (or its end) to read
  bool awaiting_reply_ = false;   // a request went to the upstream and its answer is not in yet
  Direction directions_[2];
};

void Endpoint::on_events(std::uint32_t events) {
  connection_.on_events(which_, events);
}

// What the loops' entries of one listener share: its listening socket and its handler. The socket
// closes with the last entry.
struct ListenerShared {
  explicit ListenerShared(int socket) : fd(socket) {}
  ~ListenerShared() { ::close(fd); }
  int fd;
  std::function<void(RelayConnection&)> on_accepted;
};

// The listening socket as one loop sees it. Every loop waits on it with EPOLLEXCLUSIVE, so a new
// connection wakes one idle loop, the same one while the load is light (its thread stays warm) and
// the next idle one when it is busy.
class ListenerEntry final : public Handler {
 public:
  ListenerEntry(Loop& loop, std::shared_ptr<ListenerShared> shared)
      : loop_(loop), fd_(shared->fd), shared_(std::move(shared)) {}

  // An exclusive wait cannot be changed, only removed and added again.
  bool enable(bool on) {
    if (!on) {
      registered_ = registered_ && ::epoll_ctl(loop_.epoll(), EPOLL_CTL_DEL, fd_, nullptr) != 0;
      return true;
    }
    if (registered_) return true;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.ptr = static_cast<Handler*>(this);
    registered_ = ::epoll_ctl(loop_.epoll(), EPOLL_CTL_ADD, fd_, &e) == 0;
    return registered_;
  }
  void stop() {
    stopped_ = true;
    loop_.cancel_timers(this);
    enable(false);
  }

  // One accept per report: the wait is level-triggered, so a backlog that still holds connections
  // is reported again by the next wait (to this loop or an idle one), and no accept is made only to
  // learn that the backlog is empty.
  void on_events(std::uint32_t) override {
    if (stopped_) return;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      // Another loop took it first, or it went away: nothing to do.
      if (would_block(code) || code == EINTR || code == ECONNABORTED || code == EPROTO) return;
      // Out of descriptors, buffers or memory: the connection waits in the backlog until
      // resources return; accepting pauses so that the loop does not spin.
      pause();
      return;
    }
    Connection* c = nullptr;
    try {
      c = new Connection(loop_, fd);
    } catch (...) {
      ::close(fd);
      pause();
      return;
    }
    // No delay and keepalive come from the listening socket, as accepted sockets inherit them.
    if (!c->register_endpoint(0)) {
      c->closed_ = true;
      loop_.bury(c);
      return;
    }
    c->start(shared_->on_accepted);
  }

 private:
  void pause() {
    enable(false);
    loop_.after(this, kAcceptPause, [this] { enable(true); });
  }

  Loop& loop_;
  int fd_;
  std::shared_ptr<ListenerShared> shared_;
  bool registered_ = false;
  bool stopped_ = false;
};

void Loop::run() {
  g_threads.fetch_add(1);
  std::vector<epoll_event> events(256);
  for (;;) {
    const int n =
        ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), next_timeout());
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < n; ++i) {
      auto* handler = static_cast<Handler*>(events[i].data.ptr);
      if (handler == nullptr) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      handler->on_events(events[i].events);
    }
    run_tasks();
    run_timers();
    run_deferred();
    free_graves();
  }
}

void Loop::run_deferred() {
  std::vector<Connection*> work;
  work.swap(deferred_);
  for (Connection* c : work) {
    c->deferred_ = false;
    c->resume();
  }
}

void Loop::free_graves() {
  for (Connection* c : graves_) delete c;
  graves_.clear();
}

class PosixRelayListener final : public RelayListener {
 public:
  PosixRelayListener(std::uint16_t port, std::vector<std::pair<Loop*, ListenerEntry*>> entries)
      : port_(port), entries_(std::move(entries)) {}
  ~PosixRelayListener() override {
    // Each loop lets go of its socket on its own thread, so no event of it is still handled.
    std::latch done(static_cast<std::ptrdiff_t>(entries_.size()));
    for (auto [loop, entry] : entries_) {
      loop->post([entry, &done] {
        entry->stop();
        delete entry;
        done.count_down();
      });
    }
    done.wait();
  }
  std::uint16_t port() const override { return port_; }

 private:
  std::uint16_t port_;
  std::vector<std::pair<Loop*, ListenerEntry*>> entries_;
};

}  // namespace

std::expected<std::unique_ptr<RelayListener>, std::string> start_relay_listener(
    const SocketAddress& address, const RelayOptions& options,
    std::function<void(RelayConnection&)> on_accepted) {
  socklen_t size = 0;
  auto bound = to_sockaddr(address, &size);
  if (!bound) return std::unexpected(std::string("invalid socket address"));
  Loops* started = nullptr;
  try {
    started = &Loops::instance();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not start the relay loops: ") + e.what());
  }
  Loops& loops = *started;
  const int fd = ::socket(bound->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto shared = std::make_shared<ListenerShared>(fd);
  socklen_t got = size;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*bound), size) != 0 ||
      ::listen(fd, options.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&*bound), &got) != 0) {
    return std::unexpected(errno_text(errno));
  }
  const std::uint16_t port = bound->ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&*bound)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&*bound)->sin_port);
  tune_listener(fd);  // inherited by every accepted socket
  shared->on_accepted = std::move(on_accepted);
  std::vector<std::pair<Loop*, ListenerEntry*>> entries;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    Loop& loop = loops.at(i);
    auto* entry = new ListenerEntry(loop, shared);
    entries.push_back({&loop, entry});
    std::latch added(1);
    loop.post([entry, &added] {
      entry->enable(true);
      added.count_down();
    });
    added.wait();
  }
  return std::make_unique<PosixRelayListener>(port, std::move(entries));
}

std::size_t relay_loop_threads() {
  return g_threads.load();
}

}  // namespace kivo::platform
