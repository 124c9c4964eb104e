#pragma once
// The attacker of the loopback-port tests: a forked process that listens on a port until it is
// destroyed. Run as root it first drops to uid and gid 65534 (nobody/nogroup), so it is another
// user's process; run as an ordinary user it stays that user's, which is still another process.
// POSIX only: Wine does not name the owner of a socket, so these attacks cannot be judged there.
#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kivo::platform::testing {

class PortSquatter {
 public:
  static constexpr unsigned kNobody = 65534;

  // `address` is an IPv4 or IPv6 address text; an IPv6 socket takes IPv4 connections too.
  explicit PortSquatter(std::uint16_t port, const std::string& address = "127.0.0.1") {
    int ready[2];
    if (::pipe(ready) != 0) return;
    other_user_ = ::geteuid() == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only what the listener needs: no descriptor of the test (a socket of its own above all)
      // may be held by this process too.
      if (::dup2(ready[1], 3) < 0) ::_exit(2);
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      if (other_user_ &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(3);
      }
      if (!listen_on(port, address)) ::_exit(4);
      const char ok = 1;
      if (::write(3, &ok, 1) != 1) ::_exit(5);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;
  ~PortSquatter() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool listening() const { return listening_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether it runs as another user (this process is root) rather than as this one.
  bool other_user() const { return other_user_; }

 private:
  static bool listen_on(std::uint16_t port, const std::string& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      family = AF_INET6;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      return false;
    }
    const int s = ::socket(family, SOCK_STREAM, 0);
    if (s < 0) return false;
    if (family == AF_INET6) {
      const int off = 0;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    return ::bind(s, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(s, 16) == 0;
  }

  pid_t pid_ = -1;
  bool listening_ = false;
  bool other_user_ = false;
};

}  // namespace kivo::platform::testing
#endif
