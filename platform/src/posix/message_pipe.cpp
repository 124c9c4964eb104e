// Message pipe stand-in: AF_UNIX SOCK_SEQPACKET keeps message boundaries like a named pipe in
// message mode. The socket file exists only while an instance waits for its client.
#include "kivo/platform/message_pipe.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace kivo::platform {
namespace {

std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// "\\.\pipe\Name" -> "<KIVO_PIPE_DIR or /tmp>/Name".
std::string socket_path(std::string_view pipe_name) {
  auto cut = pipe_name.find_last_of("\\/");
  std::string_view leaf = cut == std::string_view::npos ? pipe_name : pipe_name.substr(cut + 1);
  const char* dir = std::getenv("KIVO_PIPE_DIR");
  std::string base = dir && *dir ? dir : "/tmp";
  if (base.back() != '/') base += '/';
  return base + std::string(leaf);
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class PosixPipeInstance final : public PipeInstance {
 public:
  PosixPipeInstance(int lock, int listener, std::string path)
      : lock_(lock), listener_(listener), path_(std::move(path)) {}
  ~PosixPipeInstance() override {
    close_listener();
    if (conn_ >= 0) ::close(conn_);
    ::close(lock_);
  }

  PipeConnect poll_connect() override {
    if (conn_ >= 0) return PipeConnect::Connected;
    if (listener_ < 0) return PipeConnect::Failed;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PipeConnect::Listening;
      return PipeConnect::Failed;
    }
    conn_ = fd;
    // One client per instance: nobody else may queue behind this one.
    close_listener();
    return PipeConnect::Connected;
  }

  PipeRead read(std::size_t limit) override {
    if (conn_ < 0) return {PipeRead::Kind::Failed, {}, "pipe is not connected"};
    if (pending_.empty()) {
      ssize_t size = ::recv(conn_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          return {PipeRead::Kind::NoData, {}, {}};
        }
        return {PipeRead::Kind::Failed, {}, errno_text(errno)};
      }
      if (size == 0) return {PipeRead::Kind::Failed, {}, "the client closed the pipe"};
      std::string message(static_cast<std::size_t>(size), '\0');
      ssize_t got = ::recv(conn_, message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0) return {PipeRead::Kind::Failed, {}, errno_text(errno)};
      message.resize(static_cast<std::size_t>(got));
      pending_ = std::move(message);
    }
    // A message longer than the buffer is handed out in parts, as a message-mode pipe does.
    if (pending_.size() > limit) {
      std::string part = pending_.substr(0, limit);
      pending_.erase(0, limit);
      return {PipeRead::Kind::MoreData, std::move(part), {}};
    }
    return {PipeRead::Kind::Data, std::exchange(pending_, {}), {}};
  }

  PipeWrite write(std::string_view message) override {
    if (conn_ < 0) return {PipeWrite::Kind::Failed, 0, "pipe is not connected"};
    ssize_t n = ::send(conn_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return {PipeWrite::Kind::NoData, 0, {}};
      }
      return {PipeWrite::Kind::Failed, 0, errno_text(errno)};
    }
    return {PipeWrite::Kind::Written, static_cast<std::size_t>(n), {}};
  }

  bool reply_pending() override {
    int queued = 0;
    if (conn_ < 0) return false;
    if (::ioctl(conn_, SIOCOUTQ, &queued) != 0) return true;
    return queued > 0;
  }

  void disconnect() override {
    if (conn_ >= 0) {
      ::shutdown(conn_, SHUT_RDWR);
      ::close(conn_);
      conn_ = -1;
    }
    pending_.clear();
  }

 private:
  void close_listener() {
    if (listener_ < 0) return;
    ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
  }

  int lock_;  // holds the name for the instance's whole life, like a pipe instance does
  int listener_;
  int conn_ = -1;
  std::string path_;
  std::string pending_;
};

class PosixPipeServer final : public PipeServer {
 public:
  explicit PosixPipeServer(std::string path) : path_(std::move(path)) {}

  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) override {
    auto addr = socket_address(path_);
    if (!addr) return std::unexpected("pipe path is too long: " + path_);
    // The name belongs to one server at a time, as the first instance of a named pipe does. The
    // socket file itself cannot carry that: it is gone while a client is served.
    int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) return std::unexpected(errno_text(errno));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(lock);
      return std::unexpected(errno_text(err));
    }
    // Holding the name, any socket file is one left behind by a run that ended without cleaning up.
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      int err = errno;
      ::close(lock);
      return std::unexpected(errno_text(err));
    }
    int size = static_cast<int>(buffer_size) * 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
    // Any local user may connect, as authenticated users may open the named pipe.
    if (bound) ::chmod(path_.c_str(), 0666);
    if (!bound || ::listen(fd, 1) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      ::close(lock);
      return std::unexpected(errno_text(err));
    }
    return std::make_unique<PosixPipeInstance>(lock, fd, path_);
  }

 private:
  std::string path_;
};

class PosixPipeClient final : public PipeClient {
 public:
  explicit PosixPipeClient(int fd) : fd_(fd) {}
  ~PosixPipeClient() override { ::close(fd_); }

  std::expected<void, std::string> write_message(std::string_view message) override {
    for (;;) {
      ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      if (n == 0 && !message.empty()) return std::unexpected("the pipe took no bytes");
      return {};
    }
  }

  std::expected<std::string, std::string> read_once(std::size_t limit) override {
    std::string buffer(limit, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return std::string();
      if (n < 0) return std::unexpected(errno_text(errno));
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<PipeServer> system_pipe_server(std::string_view pipe_name) {
  return std::make_unique<PosixPipeServer>(socket_path(pipe_name));
}

std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(
    std::string_view pipe_name) {
  std::string path = socket_path(pipe_name);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected("pipe path is too long: " + path);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Non-blocking connect: a server that already holds a client does not make us wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixPipeClient>(fd);
}

}  // namespace kivo::platform
