// Relay loops on Win32: one I/O completion port for the process, served by one thread per
// processor the process may run on.
// Every socket operation is overlapped and has its own OVERLAPPED block; a direction of a relay
// has one operation outstanding at a time, so its state is only touched by its own completions,
// and the two directions meet only in an atomic count of the ones still running.
#include "kivo/platform/relay.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which they build on.
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../common/relay_setup.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kPooledBuffers = 1024;
constexpr int kAcceptsPosted = 16;
constexpr DWORD kRetryPause = 20;  // ms before accepts that could not be posted are tried again
constexpr DWORD kAddressSpace = sizeof(sockaddr_in6) + 16;
// How long a listener's close waits for its posted accepts to complete.
constexpr auto kCloseWait = std::chrono::seconds(5);

std::string wsa_text(int code) {
  return system_error_text(code);
}

bool to_sockaddr(const SocketAddress& address, sockaddr_storage* out, int* size) {
  *out = sockaddr_storage{};
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    *size = sizeof(sockaddr_in6);
    return InetPtonA(AF_INET6, address.ip.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(address.port);
  *size = sizeof(sockaddr_in);
  return InetPtonA(AF_INET, address.ip.c_str(), &a->sin_addr) == 1;
}

// No delay, and non-blocking so that the plain receive after a zero-byte wait never blocks a loop
// thread. The loopback upstream needs no more than this.
void tune_upstream(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
}

// The accepted socket also keeps keepalive: its peer is the redirected application.
void tune_accepted(SOCKET s) {
  tune_upstream(s);
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive keepalive{1, 60 * 1000, 10 * 1000};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
           nullptr);
}

// The processors this process may run on: more threads than that would only take turns.
std::size_t usable_processors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The copy buffers, shared by every thread; a drained direction gives its buffer back at once.
class BufferPool {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kBufferSize]);
  }
  void give(std::unique_ptr<std::uint8_t[]> b) {
    if (!b) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kPooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// Every overlapped operation starts with one of these; the completion finds its owner by it.
struct Operation : OVERLAPPED {
  // Zeroed: a stale event handle in it would make the system fail the operation.
  Operation() : OVERLAPPED{} {}
  virtual ~Operation() = default;
  // `ok` false: the operation failed (or was cancelled).
  virtual void complete(bool ok, DWORD bytes) = 0;
  void reset() { static_cast<OVERLAPPED&>(*this) = OVERLAPPED{}; }
};

// The loop threads running so far: none until the first listener starts them.
std::atomic<std::size_t> g_threads{0};

// A count to wait for. Not std::latch: where the system has no futex, this compiler's library
// waits for one through a table of its own, and can miss the last count and wait for ever.
class Countdown {
 public:
  explicit Countdown(std::ptrdiff_t count) : left_(count) {}
  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    left_ -= n;
    if (left_ <= 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::ptrdiff_t left_;
};

class Port {
 public:
  static Port& instance() {
    // Never destroyed: its threads run until the process ends.
    static Port* port = new Port();
    return *port;
  }
  HANDLE handle() const { return port_; }
  BufferPool& buffers() { return buffers_; }
  bool attach(SOCKET s) {
    return CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port_, 0, 0) != nullptr;
  }

 private:
  Port() {
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    const std::size_t n = usable_processors();
    Countdown running(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      try {
        std::thread([this, &running] {
          g_threads.fetch_add(1);
          running.count_down();
          run();
        }).detach();
      } catch (...) {
        running.count_down(static_cast<std::ptrdiff_t>(n - i));
        running.wait();
        throw;  // the listener's start reports it
      }
    }
    running.wait();
  }
  void run() {
    OVERLAPPED_ENTRY entries[64];
    for (;;) {
      ULONG count = 0;
      if (!GetQueuedCompletionStatusEx(port_, entries, 64, &count, INFINITE, FALSE)) {
        Sleep(1);
        continue;
      }
      for (ULONG i = 0; i < count; ++i) {
        auto* op = static_cast<Operation*>(entries[i].lpOverlapped);
        if (op == nullptr) continue;
        // The status of a completed operation is in its OVERLAPPED block.
        op->complete(op->Internal == 0, entries[i].dwNumberOfBytesTransferred);
      }
    }
  }

  HANDLE port_ = nullptr;
  BufferPool buffers_;
};

// One of Winsock's extension functions (ConnectEx, AcceptEx), asked for once per process.
template <class F>
F extension_function(SOCKET s, GUID guid, std::atomic<F>& cached) {
  if (auto f = cached.load()) return f;
  F f = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &f, sizeof f, &bytes,
               nullptr, nullptr) != 0) {
    return nullptr;
  }
  cached.store(f);
  return f;
}

LPFN_CONNECTEX connect_ex(SOCKET s) {
  static std::atomic<LPFN_CONNECTEX> cached{nullptr};
  return extension_function(s, WSAID_CONNECTEX, cached);
}

LPFN_ACCEPTEX accept_ex(SOCKET s) {
  static std::atomic<LPFN_ACCEPTEX> cached{nullptr};
  return extension_function(s, WSAID_ACCEPTEX, cached);
}

class Connection;

// One direction of a relay: zero-byte wait on the source, a plain receive into a pooled buffer,
// an overlapped send of it whole, again.
class Direction final : public Operation {
 public:
  Direction() = default;
  void begin(Connection* owner, SOCKET from, SOCKET to) {
    owner_ = owner;
    from_ = from;
    to_ = to;
    wait();
  }
  void complete(bool ok, DWORD bytes) override;

 private:
  void wait();
  void receive_and_send();
  void send_rest();
  void end(bool failed);

  Connection* owner_ = nullptr;
  SOCKET from_ = INVALID_SOCKET;
  SOCKET to_ = INVALID_SOCKET;
  bool sending_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t sent_ = 0;
};

// The set-up operations: one at a time, on the upstream socket.
class SetupOperation final : public Operation {
 public:
  explicit SetupOperation(Connection* owner) : owner_(owner) {}
  void complete(bool ok, DWORD bytes) override;

 private:
  Connection* owner_;
};

// A connection's set-up asks for one operation at a time; the operation is only started once the
// callback that asked for it has returned, so a completion on another thread never meets a
// callback still running.
class Connection final : public relay_detail::SetupRequests {
 public:
  explicit Connection(SOCKET client)
      : client_(client), client_socket_(static_cast<std::intptr_t>(client)) {}
  ~Connection() override {
    (void)client_socket_.release();
    if (client_ != INVALID_SOCKET) closesocket(client_);
    if (upstream_ != INVALID_SOCKET) closesocket(upstream_);
  }

  const Socket& accepted() const override { return client_socket_; }

  // Called once the accepted socket is ready for the handler.
  void start(const std::function<void(RelayConnection&)>& handler) {
    run_handler(handler);
    drive();
  }

  void setup_completed(bool ok, DWORD bytes) {
    if (ok && op_ == Op::Connect) {
      // Without this the socket knows nothing of its connection (shutdown would fail).
      ok = setsockopt(upstream_, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) == 0;
      if (ok) tune_upstream(upstream_);
    } else if (ok) {
      setup_done_ += bytes;
      ok = bytes > 0;
      if (ok && setup_done_ < setup_size_) {
        if (post_setup()) return;
        ok = false;
      }
    }
    deliver(ok);
    drive();
  }

  // A direction has ended; the last one to end closes the connection.
  void direction_ended(bool failed) {
    if (failed) {
      // Both directions end: the other one's pending operation is cancelled, and whatever it
      // starts next fails on the shut sockets.
      shutdown(client_, SD_BOTH);
      shutdown(upstream_, SD_BOTH);
      CancelIoEx(reinterpret_cast<HANDLE>(client_), nullptr);
      CancelIoEx(reinterpret_cast<HANDLE>(upstream_), nullptr);
    }
    if (running_.fetch_sub(1) == 1) delete this;
  }

 private:
  // Starts what the last callback asked for; an operation that fails at once is answered at once.
  void drive() {
    for (;;) {
      if (relaying_ && upstream_ != INVALID_SOCKET) {
        running_.store(2);
        directions_[0].begin(this, client_, upstream_);
        directions_[1].begin(this, upstream_, client_);
        return;
      }
      if (op_ == Op::None) {
        delete this;
        return;
      }
      if (post_setup()) return;
      deliver(false);
    }
  }

  bool post_setup() {
    setup_operation_.reset();
    if (op_ == Op::Connect) return post_connect();
    if (upstream_ == INVALID_SOCKET || !setup_fits()) return false;
    WSABUF buffer{static_cast<ULONG>(setup_size_ - setup_done_),
                  reinterpret_cast<char*>(setup_.data() + setup_done_)};
    DWORD flags = 0;
    const int r = op_ == Op::Send
                      ? WSASend(upstream_, &buffer, 1, nullptr, 0, &setup_operation_, nullptr)
                      : WSARecv(upstream_, &buffer, 1, nullptr, &flags, &setup_operation_, nullptr);
    return r == 0 || WSAGetLastError() == WSA_IO_PENDING;
  }

  bool post_connect() {
    sockaddr_storage address{};
    int size = 0;
    if (upstream_ != INVALID_SOCKET || !to_sockaddr(target_, &address, &size)) return false;
    upstream_ = WSASocketW(address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (upstream_ == INVALID_SOCKET) return false;
    sockaddr_storage any{};
    any.ss_family = address.ss_family;
    const int any_size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    auto connect = connect_ex(upstream_);
    if (connect == nullptr || bind(upstream_, reinterpret_cast<sockaddr*>(&any), any_size) != 0 ||
        !Port::instance().attach(upstream_)) {
      return false;
    }
    return connect(upstream_, reinterpret_cast<sockaddr*>(&address), size, nullptr, 0, nullptr,
                   &setup_operation_) ||
           WSAGetLastError() == ERROR_IO_PENDING;
  }

  SOCKET client_;
  SOCKET upstream_ = INVALID_SOCKET;
  Socket client_socket_;
  SetupOperation setup_operation_{this};
  std::atomic<int> running_{0};
  Direction directions_[2];
};

void SetupOperation::complete(bool ok, DWORD bytes) {
  owner_->setup_completed(ok, bytes);
}

void Direction::wait() {
  sending_ = false;
  reset();
  WSABUF none{0, nullptr};
  DWORD flags = 0;
  if (WSARecv(from_, &none, 1, nullptr, &flags, this, nullptr) != 0 &&
      WSAGetLastError() != WSA_IO_PENDING) {
    end(true);
  }
}

void Direction::complete(bool ok, DWORD bytes) {
  if (!ok) return end(true);
  if (!sending_) return receive_and_send();
  sent_ += bytes;
  if (bytes == 0) return end(true);
  if (sent_ < filled_) return send_rest();
  // A full buffer says more is likely waiting: take it at once; else wait without a buffer.
  if (filled_ == kBufferSize) return receive_and_send();
  Port::instance().buffers().give(std::move(buffer_));
  wait();
}

void Direction::receive_and_send() {
  if (!buffer_) buffer_ = Port::instance().buffers().take();
  if (!buffer_) return end(true);  // no memory: the connection cannot go on
  const int n = recv(from_, reinterpret_cast<char*>(buffer_.get()), kBufferSize, 0);
  if (n == 0) {
    // The source has finished: so does our sending to the other side.
    Port::instance().buffers().give(std::move(buffer_));
    shutdown(to_, SD_SEND);
    return end(false);
  }
  if (n < 0) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      Port::instance().buffers().give(std::move(buffer_));
      return wait();
    }
    return end(true);
  }
  filled_ = static_cast<std::size_t>(n);
  sent_ = 0;
  send_rest();
}

void Direction::send_rest() {
  sending_ = true;
  reset();
  WSABUF data{static_cast<ULONG>(filled_ - sent_), reinterpret_cast<char*>(buffer_.get() + sent_)};
  if (WSASend(to_, &data, 1, nullptr, 0, this, nullptr) != 0 &&
      WSAGetLastError() != WSA_IO_PENDING) {
    end(true);
  }
}

void Direction::end(bool failed) {
  Port::instance().buffers().give(std::move(buffer_));
  owner_->direction_ended(failed);
}

// A listening socket and the accepts posted on it. It lives until its last posted accept has
// completed, which closing the socket brings about.
class Listener;

class AcceptOperation final : public Operation {
 public:
  explicit AcceptOperation(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  void complete(bool ok, DWORD bytes) override;

  SOCKET socket = INVALID_SOCKET;
  char addresses[2 * kAddressSpace] = {};

 private:
  std::shared_ptr<Listener> listener_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(SOCKET s, int family, std::function<void(RelayConnection&)> on_accepted)
      : socket_(s), family_(family), on_accepted_(std::move(on_accepted)) {}
  ~Listener() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }

  // Posts accepts until kAcceptsPosted are outstanding. What cannot be posted now (no socket or
  // memory to be had) is tried again a moment later, so running short never ends the listener.
  void fill() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    while (posted_ < kAcceptsPosted) {
      if (!post_one()) return plan_retry();
    }
  }

  void accepted(AcceptOperation* op, bool ok) {
    SOCKET s = std::exchange(op->socket, INVALID_SOCKET);
    delete op;
    {
      std::lock_guard lock(mutex_);
      if (--posted_ == 0) drained_.notify_all();
    }
    if (closed_.load()) {
      if (s != INVALID_SOCKET) closesocket(s);
      return;
    }
    fill();
    if (!ok) {
      if (s != INVALID_SOCKET) closesocket(s);
      return;
    }
    if (setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&socket_),
                   sizeof socket_) != 0 ||
        !Port::instance().attach(s)) {
      closesocket(s);
      return;
    }
    tune_accepted(s);
    Connection* c = new (std::nothrow) Connection(s);
    if (c == nullptr) {
      closesocket(s);
      return;
    }
    c->start(on_accepted_);
  }

  // Returns once the port refuses connections. The posted accepts complete with an error and let
  // go of us; until they have, a Winsock may keep the listening socket itself open (Wine does,
  // and its system then still completes handshakes on the port), so they are waited for. The wait
  // is bounded: a stop never hangs on the system.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    closesocket(std::exchange(socket_, INVALID_SOCKET));
    drained_.wait_for(lock, kCloseWait, [this] { return posted_ == 0; });
  }

 private:
  // A one-shot timer of the system's timer queue; whichever of the timer and its creator comes
  // second deletes it.
  struct Retry {
    std::weak_ptr<Listener> listener;
    std::atomic<HANDLE> timer{nullptr};
  };
  static inline const HANDLE kFired = reinterpret_cast<HANDLE>(1);

  void plan_retry() {
    if (retry_planned_) return;
    auto* retry = new (std::nothrow) Retry{shared_from_this()};
    HANDLE timer = nullptr;
    if (retry == nullptr || !CreateTimerQueueTimer(&timer, nullptr, &Listener::retry_now, retry,
                                                   kRetryPause, 0, WT_EXECUTEONLYONCE)) {
      delete retry;
      return;
    }
    retry_planned_ = true;
    if (retry->timer.exchange(timer) == kFired) {
      DeleteTimerQueueTimer(nullptr, timer, nullptr);
      delete retry;
    }
  }
  static void CALLBACK retry_now(void* context, BOOLEAN) {
    auto* retry = static_cast<Retry*>(context);
    if (auto l = retry->listener.lock()) {
      {
        std::lock_guard lock(l->mutex_);
        l->retry_planned_ = false;
      }
      l->fill();
    }
    if (HANDLE timer = retry->timer.exchange(kFired); timer != nullptr) {
      DeleteTimerQueueTimer(nullptr, timer, nullptr);
      delete retry;
    }
  }

  bool post_one() {
    auto accept = accept_ex(socket_);
    if (accept == nullptr) return false;
    auto* op = new (std::nothrow) AcceptOperation(shared_from_this());
    if (op == nullptr) return false;
    op->socket = WSASocketW(family_, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (op->socket == INVALID_SOCKET) {
      delete op;
      return false;
    }
    DWORD bytes = 0;
    ++posted_;
    if (!accept(socket_, op->socket, op->addresses, 0, kAddressSpace, kAddressSpace, &bytes, op) &&
        WSAGetLastError() != ERROR_IO_PENDING) {
      --posted_;
      closesocket(op->socket);
      op->socket = INVALID_SOCKET;
      delete op;
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable drained_;  // the last posted accept has completed
  SOCKET socket_;
  int family_;
  std::function<void(RelayConnection&)> on_accepted_;
  int posted_ = 0;
  std::atomic<bool> closed_{false};
  bool retry_planned_ = false;
};

void AcceptOperation::complete(bool ok, DWORD) {
  auto listener = listener_;  // `this` goes with the call below
  listener->accepted(this, ok);
}

class WinRelayListener final : public RelayListener {
 public:
  WinRelayListener(std::shared_ptr<Listener> listener, std::uint16_t port)
      : listener_(std::move(listener)), port_(port) {}
  ~WinRelayListener() override { listener_->close(); }
  std::uint16_t port() const override { return port_; }

 private:
  std::shared_ptr<Listener> listener_;
  std::uint16_t port_;
};

}  // namespace

std::expected<std::unique_ptr<RelayListener>, std::string> start_relay_listener(
    const SocketAddress& address, const RelayOptions& options,
    std::function<void(RelayConnection&)> on_accepted) {
  if (!ensure_sockets()) return std::unexpected(wsa_text(WSANOTINITIALISED));
  try {
    (void)Port::instance();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not start the relay loops: ") + e.what());
  }
  sockaddr_storage bound{};
  int size = 0;
  if (!to_sockaddr(address, &bound, &size)) {
    return std::unexpected(std::string("invalid socket address"));
  }
  SOCKET s = WSASocketW(bound.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsa_text(WSAGetLastError()));
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  if (bind(s, reinterpret_cast<sockaddr*>(&bound), size) != 0 || listen(s, options.backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      !Port::instance().attach(s)) {
    const int code = WSAGetLastError();
    closesocket(s);
    return std::unexpected(wsa_text(code));
  }
  const std::uint16_t port = bound.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto listener = std::make_shared<Listener>(s, bound.ss_family, std::move(on_accepted));
  listener->fill();
  return std::make_unique<WinRelayListener>(std::move(listener), port);
}

std::size_t relay_loop_threads() {
  return g_threads.load();
}

}  // namespace kivo::platform
