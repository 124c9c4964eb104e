// Message pipe stand-in: AF_UNIX SOCK_SEQPACKET keeps message boundaries like a named pipe in
// message mode. The socket file exists while any instance of the server lives; while none of them
// waits for a client, a connection of the server's own fills the socket's one-place queue, so that
// every client is refused at once, as a named pipe with no listening instance refuses it. Every
// wait is a poll() on the socket together with the server's event descriptor.
#include "kivo/platform/message_pipe.hpp"

#include "kivo/platform/process.hpp"
#include "named_file.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

int poll_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return 0;
  if (timeout.count() > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(timeout.count());
}

enum class Ready { Yes, TimedOut, Stopped };

// Waits for `events` on `fd`, at most `timeout_ms` (-1: no limit), or until `stop` or `drop` (the
// server's and the instance's event descriptors) is readable.
Ready wait_for(int fd, short events, int stop, int drop, int timeout_ms) {
  pollfd fds[3] = {{fd, events, 0}, {stop, POLLIN, 0}, {drop, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 3, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Ready::TimedOut;
    if (fds[1].revents != 0 || fds[2].revents != 0) return Ready::Stopped;
    return Ready::Yes;
  }
}

// Who may have made what is in the pipe folder: it must be a folder (no link) of root's, or, for
// a server that does not run as root (tests and development runs), of the server's own user; and
// nobody else may write to it, unless it is sticky (as /tmp is), where nobody else can remove or
// rename what is ours. Result: the open folder.
std::expected<int, std::string> open_pipe_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("the pipe folder " + folder + ": " + errno_text(errno));
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = errno_text(errno);
  } else if (st.st_uid != 0 && (::geteuid() == 0 || st.st_uid != ::geteuid())) {
    refused = "it belongs to user " + std::to_string(st.st_uid) + ", neither root nor the server's";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    refused = "others may write to it";
  }
  if (refused.empty()) return fd;
  ::close(fd);
  return std::unexpected("the pipe folder " + folder + " is refused: " + refused);
}

// Takes away whatever is at `name` in the folder (a file, a link, a folder of someone else's),
// moving aside what cannot be removed. Result: whether there was anything.
std::expected<bool, std::string> clear_entry(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return true;
  const std::string aside = name + ".untrusted-" + std::to_string(::getpid());
  if (::renameat(folder, name.c_str(), folder, aside.c_str()) == 0) return true;
  return std::unexpected("cannot remove " + name + ": " + errno_text(errno));
}

// The lock file that holds the name: a regular file of this user's alone (mode 0600, one link),
// opened without following a link. Anything else at its name was put there by someone else, who
// could hold it open, lock it or point it elsewhere: it is taken away and the file made anew.
std::expected<int, std::string> open_lock_file(int folder, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Non-blocking: a FIFO put there must not hold the open.
    const int fd = ::openat(folder, name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int open_error = errno;
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          st.st_nlink == 1 && (st.st_mode & 077) == 0) {
        return fd;
      }
      ::close(fd);
    } else if (open_error != ELOOP && open_error != EACCES && open_error != EISDIR &&
               open_error != EPERM && open_error != ENXIO) {
      return std::unexpected(errno_text(open_error));
    }
    auto cleared = clear_entry(folder, name);
    if (!cleared) {
      return std::unexpected("the pipe's lock file is not the server's own and " + cleared.error());
    }
    if (!*cleared && fd < 0) return std::unexpected(errno_text(open_error));
  }
  return std::unexpected("the pipe's lock file is replaced by someone else again and again");
}

// The peer's supplementary groups as they were when it connected (the peer's credentials carry
// only its primary group). Never looked up by its process id, which may be another process's by
// now.
std::expected<std::vector<gid_t>, int> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    // Too small: the size needed came back.
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return std::unexpected(errno);
    groups.resize(size / sizeof(gid_t));
  }
}

// What a server's instances share: the name's lock and the one listening socket, both held while
// any of them lives. The listener's backlog is kept at the number of waiting instances, so a
// client beyond them is refused rather than queued; with none waiting, the one place the socket
// still queues is taken by the server's own placeholder connection, which the next instance to
// wait takes off the queue and lets go. Neither making an instance nor taking a client then
// touches the file system: both stay cheap however many clients knock meanwhile.
struct PipeName {
  PipeName(std::string socket_path, int stop_fd) : path(std::move(socket_path)), stop(stop_fd) {
    const auto cut = path.find_last_of('/');
    folder_path = cut == 0 ? "/" : path.substr(0, cut);
    leaf = path.substr(cut + 1);
  }

  // Under `mutex`: counts a new waiting instance, taking the name and binding the socket as
  // needed.
  std::expected<void, std::string> add_waiting(std::size_t buffer_size) {
    if (lock < 0) {
      // The name belongs to one server at a time, as the first instance of a named pipe does.
      // The socket file itself cannot carry that: it is gone while every instance is taken.
      auto opened = open_pipe_folder(folder_path);
      if (!opened) return std::unexpected(opened.error());
      folder = *opened;
      auto fd = open_lock_file(folder, leaf + ".lock");
      if (fd && ::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(*fd);
        fd = std::unexpected(errno_text(err));
      }
      if (!fd) {
        release_name();
        return std::unexpected(fd.error());
      }
      lock = *fd;
    }
    if (listener < 0) {
      if (auto bound = bind_listener(buffer_size); !bound) {
        if (live == 0) release_name();
        return bound;
      }
    }
    ++live;
    ++waiting;
    release_queue();
    ::listen(listener, waiting - 1);
    return {};
  }

  // Under `mutex`: one waiting instance fewer (it took a client or it closed).
  void remove_waiting() {
    --waiting;
    ::listen(listener, waiting > 0 ? waiting - 1 : 0);
    if (waiting == 0) hold_queue();
  }

  // Under `mutex`: an instance closed.
  void remove_live() {
    if (--live == 0) release_name();
  }

  std::mutex mutex;
  const std::string path;
  std::string folder_path;
  std::string leaf;
  const int stop;
  int listener = -1;
  int folder = -1;  // the pipe folder, open while the name is held
  int lock = -1;
  int live = 0;
  int waiting = 0;

 private:
  // The placeholder's end: connected to the listener while no instance waits. When a client got
  // to the one place first, it is that client who waits there for the next instance.
  void hold_queue() {
    if (listener < 0 || placeholder_fd >= 0) return;
    auto addr = socket_address(path);
    if (!addr) return;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      ::close(fd);
      return;
    }
    placeholder_fd = fd;
  }
  // An instance waits again: the placeholder, the one connection queued, is taken off the queue
  // and let go.
  void release_queue() {
    if (placeholder_fd < 0) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    close_placeholder();
  }
  void close_placeholder() {
    if (placeholder_fd >= 0) ::close(placeholder_fd);
    placeholder_fd = -1;
  }

  int placeholder_fd = -1;

  std::expected<void, std::string> bind_listener(std::size_t size_each_way) {
    auto addr = socket_address(path);
    if (!addr) return std::unexpected("pipe path is too long: " + path);
    // Holding the name, whatever is at the socket's name is ours from before, one left behind by
    // a run that ended without cleaning up, or planted (in a sticky folder) to keep us off it.
    if (auto cleared = clear_entry(folder, leaf); !cleared) {
      return std::unexpected(cleared.error());
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    int size = static_cast<int>(size_each_way) * 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
    // Any local user may connect, as authenticated users may open the named pipe.
    if (bound) ::chmod(path.c_str(), 0666);
    if (!bound || ::listen(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      if (bound) ::unlink(path.c_str());
      return std::unexpected(errno_text(err));
    }
    listener = fd;
    return {};
  }

  void close_listener() {
    close_placeholder();
    if (listener < 0) return;
    ::close(listener);
    listener = -1;
    ::unlink(path.c_str());
  }

  void release_name() {
    close_listener();
    if (lock >= 0) ::close(lock);
    lock = -1;
    if (folder >= 0) ::close(folder);
    folder = -1;
  }
};

class PosixPipeInstance final : public PipeInstance {
 public:
  explicit PosixPipeInstance(std::shared_ptr<PipeName> name)
      : name_(std::move(name)), stop_(name_->stop) {}
  ~PosixPipeInstance() override {
    if (conn_ >= 0) ::close(conn_);
    if (drop_ >= 0) ::close(drop_);
    std::lock_guard lock(name_->mutex);
    if (waiting_) name_->remove_waiting();
    name_->remove_live();
  }

  PipeConnect wait_for_client() override {
    for (;;) {
      if (conn_ >= 0) return PipeConnect::Connected;
      if (!waiting_) return PipeConnect::Failed;
      // While this instance waits the listener stays open: it counts among the waiting.
      const int listener = name_->listener;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(name_->mutex);
        conn_ = fd;
        // One client per instance: nobody else may queue behind this one.
        waiting_ = false;
        name_->remove_waiting();
        return PipeConnect::Connected;
      }
      // Another waiting instance may have taken the client that woke us.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return PipeConnect::Failed;
      if (wait_for(listener, POLLIN, stop_, drop_, -1) == Ready::Stopped) {
        return PipeConnect::Stopped;
      }
    }
  }

  PipeRead read(std::size_t limit, std::chrono::milliseconds timeout) override {
    if (conn_ < 0) return {PipeRead::Kind::Failed, {}, "pipe is not connected"};
    // A dropped client's request that had arrived is still read: only a silent one is let go.
    if (pending_.empty()) {
      ssize_t size = ::recv(conn_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (wait_for(conn_, POLLIN, stop_, drop_, poll_timeout(timeout)) != Ready::Yes) {
          if (dropped_) return {PipeRead::Kind::Failed, {}, "the client was dropped"};
          return {PipeRead::Kind::NoData, {}, {}};
        }
        size = ::recv(conn_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      }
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

  PipeWrite write(std::string_view message, std::chrono::milliseconds timeout) override {
    if (conn_ < 0) return {PipeWrite::Kind::Failed, 0, "pipe is not connected"};
    ssize_t n = ::send(conn_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_for(conn_, POLLOUT, stop_, drop_, poll_timeout(timeout)) != Ready::Yes) {
        return {PipeWrite::Kind::NoData, 0, {}};
      }
      n = ::send(conn_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return {PipeWrite::Kind::NoData, 0, {}};
      }
      return {PipeWrite::Kind::Failed, 0, errno_text(errno)};
    }
    return {PipeWrite::Kind::Written, static_cast<std::size_t>(n), {}};
  }

  bool wait_reply_taken(std::chrono::milliseconds timeout) override {
    if (conn_ < 0 || !reply_pending()) return true;
    // The client's hang-up wakes us at once; its read of the reply is seen at the next look.
    pollfd fds[3] = {{conn_, POLLRDHUP, 0}, {stop_, POLLIN, 0}, {drop_, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 3, poll_timeout(timeout));
    } while (n < 0 && errno == EINTR);
    if (n > 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    return !reply_pending();
  }

  std::expected<std::string, FileError> read_file_as_client(const std::filesystem::path& path,
                                                            std::size_t max_bytes) override {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (conn_ < 0 || ::getsockopt(conn_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      return std::unexpected(FileError{false, errno_text(conn_ < 0 ? ENOTCONN : errno)});
    }
    auto groups = peer_groups(conn_);
    if (!groups) return std::unexpected(FileError{false, errno_text(groups.error())});
    // Read as the peer itself: its user and groups, judged by the kernel on every folder on the
    // way and on the file.
    const posix::FileReader reader{peer.uid, peer.gid, std::move(*groups)};
    return posix::read_named_file_as(path, max_bytes, reader);
  }

  void disconnect() override {
    if (conn_ >= 0) {
      ::shutdown(conn_, SHUT_RDWR);
      ::close(conn_);
      conn_ = -1;
    }
    pending_.clear();
  }

  std::string client_user() override {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The credentials the peer had when it connected: still there once it has exited.
    if (conn_ < 0 || ::getsockopt(conn_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      return std::string(kUnknownPipeUser);
    }
    return "uid " + std::to_string(peer.uid);
  }

  void drop_client() override {
    dropped_ = true;
    const std::uint64_t one = 1;
    (void)!::write(drop_, &one, sizeof one);
  }

 private:
  bool reply_pending() {
    int queued = 0;
    if (conn_ < 0) return false;
    if (::ioctl(conn_, SIOCOUTQ, &queued) != 0) return true;
    return queued > 0;
  }

  std::shared_ptr<PipeName> name_;
  int stop_;  // the server's event descriptor, readable once it stopped waiting
  int drop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once the client is dropped
  std::atomic<bool> dropped_{false};
  bool waiting_ = true;  // no client taken yet
  int conn_ = -1;
  std::string pending_;
};

class PosixPipeServer final : public PipeServer {
 public:
  explicit PosixPipeServer(std::string path)
      : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        name_(std::make_shared<PipeName>(std::move(path), stop_)) {}
  ~PosixPipeServer() override {
    if (stop_ >= 0) ::close(stop_);
  }

  void stop_waiting() override {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }

  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) override {
    if (stop_ < 0) return std::unexpected(errno_text(EBADF));
    std::lock_guard lock(name_->mutex);
    if (auto added = name_->add_waiting(buffer_size); !added) {
      return std::unexpected(added.error());
    }
    return std::make_unique<PosixPipeInstance>(name_);
  }

 private:
  int stop_;
  std::shared_ptr<PipeName> name_;
};

class PosixPipeClient final : public PipeClient {
 public:
  PosixPipeClient(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixPipeClient() override { ::close(fd_); }

  // The credentials the server had when it began to listen. Root stands in for SYSTEM; so does
  // the client's own user when the pipe's folder is that user's own, where nobody else can place
  // a socket.
  std::expected<PipeServerIdentity, std::string> server_identity() override {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      return std::unexpected(errno_text(errno));
    }
    PipeServerIdentity server{
        static_cast<std::uint32_t>(peer.pid), peer.uid == 0,
        process_image_name(static_cast<std::uint32_t>(peer.pid)).value_or("")};
    const auto cut = path_.find_last_of('/');
    const std::string folder = cut == 0 ? "/" : path_.substr(0, cut);
    struct stat st {};
    if (!server.system_account && peer.uid == ::geteuid() && ::stat(folder.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == peer.uid) {
      server.system_account = true;
    }
    return server;
  }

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
  std::string path_;
};

}  // namespace

std::unique_ptr<PipeServer> system_pipe_server(std::string_view pipe_name) {
  return std::make_unique<PosixPipeServer>(socket_path(pipe_name));
}

std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client_when_free(
    std::string_view pipe_name, std::chrono::milliseconds wait_for_free) {
  std::string path = socket_path(pipe_name);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected("pipe path is too long: " + path);
  const bool waits = wait_for_free.count() > 0;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (waits ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (waits) {
    // Every instance busy (the queue is full): the kernel wakes us as soon as an instance takes
    // its client off the queue, and we try again, until the time is up (EAGAIN). Another client
    // may take that place first.
    const auto ms = wait_for_free.count();
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // Otherwise non-blocking: a server whose instances all hold a client does not make us wait.
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (connected != 0 && errno == EINTR && waits);
  if (connected != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (waits) {
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  } else {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return std::make_unique<PosixPipeClient>(fd, std::move(path));
}

std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(
    std::string_view pipe_name) {
  return open_pipe_client_when_free(pipe_name, std::chrono::milliseconds(0));
}

}  // namespace kivo::platform
