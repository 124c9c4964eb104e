#pragma once
// The attacker of the loopback-port tests: a process that listens on a port until it is
// destroyed. Run as root it first drops to uid and gid 65534 (nobody/nogroup), so it is another
// user's process; run as an ordinary user it stays that user's, which is still another process.
// POSIX: a forked process. Windows build: a process of Wine's host (Wine cannot start a process
// of another user), which Wine's tables show without an owner, as it shows every socket; the
// attacks that turn on the owner are judged on the POSIX build only.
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
#else
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "kivo/platform/testing/wine.hpp"

namespace kivo::platform::testing {

class PortSquatter {
 public:
  explicit PortSquatter(std::uint16_t port, const std::string& address = "127.0.0.1")
      : folder_(std::filesystem::temp_directory_path() /
                ("kivo-squatter-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(port))) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string ready = unix_path(folder_ / "ready"), pid = unix_path(folder_ / "pid");
    if (ready.empty()) return;  // not under Wine: there is no host to start it on
    // The root shell opens the files; the listener itself may be nobody's.
    std::ofstream(folder_ / "squat.sh", std::ios::binary)
        << "if [ \"$(id -u)\" = 0 ]; then set -- setpriv --reuid=65534 --regid=65534 "
           "--clear-groups; else set --; fi\n"
        << "\"$@\" /usr/bin/python3 -u -c '\n"
        << "import os, socket, time\n"
        << "family = socket.AF_INET6 if \":\" in \"" << address << "\" else socket.AF_INET\n"
        << "s = socket.socket(family, socket.SOCK_STREAM)\n"
        << "if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, "
           "0)\n"
        << "s.bind((\"" << address << "\", " << port << "))\n"
        << "s.listen(16)\n"
        << "print(\"listening\", os.getuid(), flush=True)\n"
        << "time.sleep(300)\n"
        << "' < /dev/null > '" << ready << "' 2>&1 &\n"
        << "echo $! > '" << pid << "'\n";
    if (!host_shell("sh '" + unix_path(folder_ / "squat.sh") + "'")) return;
    for (int i = 0; i < 400; ++i) {
      std::string line;
      std::getline(std::ifstream(folder_ / "ready"), line);
      if (line.rfind("listening ", 0) == 0) {
        listening_ = true;
        other_user_ = line != "listening 0";
        break;
      }
      Sleep(25);
    }
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;
  ~PortSquatter() { stop(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    const std::string pid = unix_path(folder_ / "pid"), gone = unix_path(folder_ / "gone");
    if (!pid.empty() &&
        // Its sockets are closed once it has ended, reaped or not (an init that does not reap
        // leaves it a zombie, which kill -0 still finds): the wait is bounded.
        host_shell("p=$(cat '" + pid +
                   "'); kill -9 $p; i=0; while [ $i -lt 100 ] && kill -0 $p 2>/dev/null; do "
                   "sleep 0.05; i=$((i+1)); done; touch '" +
                   gone + "'")) {
      for (int i = 0; i < 400 && !std::filesystem::exists(folder_ / "gone"); ++i) Sleep(25);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  bool listening() const { return listening_; }
  // Wine names no owner of a host's socket; the id of a host process means nothing here.
  std::uint32_t pid() const { return 0; }
  bool other_user() const { return other_user_; }

 private:
  std::filesystem::path folder_;
  bool listening_ = false;
  bool other_user_ = false;
  bool stopped_ = false;
};

}  // namespace kivo::platform::testing
#endif
