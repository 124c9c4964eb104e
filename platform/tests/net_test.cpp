/*
 * Checks address parsing, name lookup and TCP connecting against real loopback sockets. The
 * parsing tests run tables of texts through resolve_address_text and compare either the address or
 * the exact error. The lookup tests go through resolve_host, on POSIX also with a hosts file named
 * by an environment variable that must be unset again afterwards. The connection test opens a
 * listener, connects while it is up, then closes it and expects the same address to refuse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/net.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
// SOCKET is unsigned on Windows, so a failed socket is found by comparing with this value and not
// by testing for a negative number.
constexpr socket_t kNoSocket = INVALID_SOCKET;
void close_socket(socket_t s) {
  closesocket(s);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
constexpr socket_t kNoSocket = -1;
void close_socket(socket_t s) {
  ::close(s);
}
#endif

namespace kivo::platform {
namespace {

// A loopback listener on a port the system picks; connections queue in its backlog.
class Listener {
 public:
  // Any failure leaves s_ at kNoSocket and port_ at 0, so callers must ask ok() before they use
  // port().
  explicit Listener(bool v6) {
    ensure_sockets();
    s_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s_ == kNoSocket) return;
    // Zeroed storage leaves the port field at 0, which makes bind pick a free port.
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    // The order matters: getsockname runs after bind and overwrites storage with the bound
    // address, the only place the chosen port can be read from.
    if (::bind(s_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(s_, 16) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      close_socket(s_);
      s_ = kNoSocket;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() { close(); }
  // Resetting s_ makes a second call do nothing, so the destructor can follow an explicit close
  // without closing a reused descriptor.
  void close() {
    if (s_ != kNoSocket) close_socket(s_);
    s_ = kNoSocket;
  }
  bool ok() const { return s_ != kNoSocket; }
  std::uint16_t port() const { return port_; }

 private:
  socket_t s_ = kNoSocket;
  std::uint16_t port_ = 0;
};

TEST(Net, NumericAddressTexts) {
  struct Case {
    const char* text;
    SocketAddress address;
  } cases[] = {
      {"127.0.0.1:18108", {"127.0.0.1", 18108, false}},
      {"[::1]:80", {"::1", 80, true}},
      {"0.0.0.0:0", {"0.0.0.0", 0, false}},
      {"[::1]:65535", {"::1", 65535, true}},
  };
  for (const auto& c : cases) {
    auto got = resolve_address_text(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, std::vector<SocketAddress>{c.address}) << c.text;
  }
  EXPECT_EQ(socket_address_text({"::1", 80, true}), "[::1]:80");
  EXPECT_EQ(socket_address_text({"127.0.0.1", 18108, false}), "127.0.0.1:18108");
}

// Faults in the address or its brackets give one error and faults in the port another: 65536 is
// one past the largest port, and "8o" must not be read as 8.
TEST(Net, MalformedAddressTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "invalid socket address"},   {"::1:80", "invalid socket address"},
      {"[::1]80", "invalid socket address"},     {"[::1", "invalid socket address"},
      {":80", "invalid socket address"},         {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"}, {"127.0.0.1:8o", "invalid port value"},
      {"127.0.0.1:-1", "invalid port value"},
  };
  for (const auto& c : cases) {
    auto got = resolve_address_text(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(Net, ResolvesNamesThroughTheSystem) {
  auto local = resolve_host("localhost", 443);
  ASSERT_TRUE(local) << local.error();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_EQ(a.port, 443);
  // A reserved name never resolves.
  EXPECT_FALSE(resolve_host("name.invalid", 80));
  EXPECT_FALSE(resolve_host("", 80));
}

#ifndef _WIN32
// The POSIX stand-in answers the names of a hosts file first, every address listed for a name.
TEST(Net, ResolvesTheNamesOfTheStandInHostsFileFirst) {
  // The process id in the name keeps test programs running at the same time from sharing the file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("kivo-hosts-" + std::to_string(::getpid()));
  ASSERT_TRUE(write_file_atomic(file, "# fixed names\n127.0.0.9 api.example.test other.test\n"
                                      "::1 api.example.test # and one more\n"
                                      "127.0.0.10 localhost\n"));
  ::setenv("KIVO_HOSTS_FILE", file.c_str(), 1);
  // All lookups finish before the first check on them, because a failed ASSERT returns at once and
  // would leave the variable set and the file behind.
  auto listed = resolve_host("api.example.test", 443);
  auto local = resolve_host("localhost", 80);
  auto missing = resolve_host("name.invalid", 80);
  ::unsetenv("KIVO_HOSTS_FILE");
  std::filesystem::remove(file);
  ASSERT_TRUE(listed) << listed.error();
  // Addresses keep the order of the file's lines, and the port comes from the call.
  EXPECT_EQ(*listed, (std::vector<SocketAddress>{{"127.0.0.9", 443, false}, {"::1", 443, true}}));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, (std::vector<SocketAddress>{{"127.0.0.10", 80, false}}));
  EXPECT_FALSE(missing);
}
#endif

TEST(Net, ConnectsToAListenerAndNotToAClosedPort) {
  for (const bool v6 : {false, true}) {
    Listener listener(v6);
    if (!listener.ok()) {
      // Fails for IPv4, where v6 is false, and passes for IPv6, which is then skipped.
      ASSERT_TRUE(v6) << "no IPv4 loopback listener";
      continue;  // a machine without IPv6 loopback
    }
    const SocketAddress address{v6 ? "::1" : "127.0.0.1", listener.port(), v6};
    // Nothing calls accept: the system completes the handshake and queues the connection in the
    // backlog of 16.
    EXPECT_TRUE(tcp_connect_once(address)) << v6;
    EXPECT_TRUE(tcp_connect_within(address, std::chrono::milliseconds(5000))) << v6;
    auto text = resolve_address_text(socket_address_text(address));
    ASSERT_TRUE(text);
    EXPECT_TRUE(tcp_connect_once(text->front()));
    listener.close();
    EXPECT_FALSE(tcp_connect_once(address)) << v6;
    EXPECT_FALSE(tcp_connect_within(address, std::chrono::milliseconds(5000))) << v6;
  }
}

}  // namespace
}  // namespace kivo::platform
