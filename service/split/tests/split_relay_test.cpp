/*
 * Drives the redirect listener over real loopback sockets. For each accepted client the relay
 * obtains a redirect context, reads the original destination from it, asks the SOCKS5 server to
 * connect there, and then copies bytes both ways. The first tests check the parsing and the
 * request bytes alone; the others run the chain through a shared fixture whose table can be
 * changed between connections. Closing behaviour matters as much as data here: ends must travel in
 * each direction, a failed connection must not stop the accept loop, and stopping must not cut
 * open relays.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kivo/platform/testing/table_redirect_source.hpp"
#include "split/split.hpp"
#include "split/tests/loopback_servers.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace kivo::service {
namespace {

using platform::testing::TableRedirectSource;
using testing::as_bytes;
using testing::Bytes;
using testing::LoopbackServer;
using testing::read_exactly;
using testing::read_to_end;
using testing::Socks5Server;

Bytes v4_context(std::uint16_t port) {
  return platform::windows_sockaddr_v4({127, 0, 0, 1}, port);
}
Bytes v6_context(std::uint16_t port) {
  std::array<std::uint8_t, 16> loopback{};
  // Setting the last of the 16 address bytes gives ::1.
  loopback[15] = 1;
  return platform::windows_sockaddr_v6(loopback, port);
}

TEST(RedirectDestination, ReadsTheWindowsSocketAddressLayout) {
  // The family is stored low byte first and the port high byte first, so 2, 0, 0x1F, 0x90 means
  // IPv4 with port 8080. The IPv6 family is 23, the Windows value, and that form needs 24 bytes.
  struct Case {
    Bytes context;
    bool ok;
    bool v6;
  } cases[] = {
      {Bytes{2, 0, 0x1F, 0x90, 10, 1, 2, 3}, true, false},  // 8 bytes are enough for IPv4
      {Bytes{2, 0, 0x1F, 0x90, 10, 1, 2}, false, false},
      {Bytes(23, 0), false, false},  // family 0
      {[] {
         Bytes b(23, 0);
         // Correct family but 23 bytes, one short of the full address.
         b[0] = 23;
         return b;
       }(),
       false, true},
      {[] {
         Bytes b(24, 0);
         // The same family with all 24 bytes. Port bytes 1 and 0xBB are 443, and byte 23 is the
         // end of the address.
         b[0] = 23;
         b[2] = 1;
         b[3] = 0xBB;
         b[23] = 1;
         return b;
       }(),
       true, true},
      {Bytes{10, 0, 0, 80, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false, false},  // POSIX AF_INET6
      {Bytes{0, 2, 0, 80, 127, 0, 0, 1}, false, false},  // family in the wrong byte order
  };
  for (const auto& c : cases) {
    auto d = read_redirect_destination(c.context);
    ASSERT_EQ(d.has_value(), c.ok);
    if (!d) continue;
    EXPECT_EQ(d->v6, c.v6);
    EXPECT_EQ(d->port[0], c.context[2]);  // network order, unchanged
    EXPECT_EQ(d->port[1], c.context[3]);
  }
}

TEST(RedirectDestination, ConnectRequestForEachFamily) {
  auto v4 = read_redirect_destination(platform::windows_sockaddr_v4({10, 1, 2, 3}, 443));
  // The bytes are version 5, command connect, a reserved zero, address type 1, the address, and
  // port 443 as 0x01BB.
  EXPECT_EQ(socks5_connect_request(*v4), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
  std::array<std::uint8_t, 16> a{};
  // Sixteen different values, 0x20 to 0x2F, so a swapped or shifted address byte would show.
  for (int i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(0x20 + i);
  auto v6 = read_redirect_destination(platform::windows_sockaddr_v6(a, 8080));
  Bytes expected{5, 1, 0, 4};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), {0x1F, 0x90});
  EXPECT_EQ(socks5_connect_request(*v6), expected);
  EXPECT_EQ(expected.size(), 22u);
}

// A running listener in front of the test SOCKS5 server; the redirect contexts come from a table.
class SplitRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test with a thousand connections keeps clients, relays and the SOCKS5 side open in one
    // process, which needs many descriptors.
    platform::raise_open_file_limit();
    ASSERT_TRUE(socks.ok());
    ASSERT_TRUE(echo.ok());
    redirects.set_default(v4_context(echo.port()));
    auto started = split_redirect_listener({"127.0.0.1", socks.port(), false}, redirects);
    ASSERT_TRUE(started.has_value()) << started.error();
    runtime = std::move(*started);
  }

  platform::Socket connect_client() {
    // A failed connect is recorded and an empty socket returned, so a caller that goes on fails at
    // its next socket operation.
    auto c = platform::tcp_connect({"127.0.0.1", runtime.listenerPort, false});
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? std::move(*c) : platform::Socket();
  }

  // One short exchange with the echo server through the relay.
  void expect_echo(const std::string& text) {
    auto c = connect_client();
    // ASSERT leaves this helper only; the calling test continues with its next statement.
    ASSERT_TRUE(platform::send_all(c, as_bytes(text)));
    EXPECT_EQ(read_exactly(c, text.size()), text);
  }

  Socks5Server socks;
  LoopbackServer echo{testing::echo};
  TableRedirectSource redirects;
  // Declared last and so destroyed first, before the table and the servers that it was started
  // with.
  SplitRedirectRuntime runtime;
};

TEST_F(SplitRelayTest, BulkBothWaysArrivesIntact) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  std::string payload(kSize, '\0');
  // i * 131 alone repeats every 256 bytes, so swapped blocks could go unnoticed. Adding i / 4096
  // shifts each block: byte 0 is 0, while byte 4096 is 1.
  for (std::size_t i = 0; i < kSize; ++i)
    payload[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);

  auto c = connect_client();
  // Sending and reading must overlap. With one thread, 8 MiB could fill the buffers in both
  // directions and leave each side waiting for the other.
  std::thread writer([&] {
    EXPECT_TRUE(platform::send_all(c, as_bytes(payload)));
    platform::shutdown_send(c);
  });
  auto back = read_to_end(c);
  // Must come before the assertions: an ASSERT that returned with the thread still joinable would
  // terminate the process.
  writer.join();
  ASSERT_TRUE(back.has_value()) << "relay hung";
  ASSERT_EQ(back->size(), kSize);
  // Compares to a bool so that a mismatch does not print 8 MiB twice.
  EXPECT_TRUE(*back == payload);

  auto requests = socks.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            (Bytes{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo.port() >> 8),
                   static_cast<std::uint8_t>(echo.port() & 0xff)}));
}

TEST_F(SplitRelayTest, ServerThatClosesFirstEndsTheConnection) {
  LoopbackServer banner{testing::banner_then_close};
  // The listener is already running, so the table is evidently asked per connection and not once
  // at the start.
  redirects.set_default(v4_context(banner.port()));
  auto c = connect_client();
  // The server never reads and closes at once; the client must see its words and then the end,
  // although it has not closed its own side.
  EXPECT_EQ(read_to_end(c), "hello from the server");
}

TEST_F(SplitRelayTest, ClientHalfCloseReachesTheServerAndItsAnswerStillComesBack) {
  LoopbackServer sink{testing::sink};
  redirects.set_default(v4_context(sink.port()));
  auto c = connect_client();
  ASSERT_TRUE(platform::send_all(c, as_bytes(std::string(300000, 'q'))));
  // Ends the sending side only. The sink reports a total, so a correct answer needs both the end
  // of input passed on and the way back left open.
  platform::shutdown_send(c);
  EXPECT_EQ(read_to_end(c), "received 300000");
}

TEST_F(SplitRelayTest, RefusingEngineClosesTheConnectionAndTheLoopGoesOn) {
  using Mode = Socks5Server::Mode;
  for (Mode mode : {Mode::GreetingRefused, Mode::GreetingVersion4, Mode::ConnectRefused,
                    Mode::BoundTypeUnknown}) {
    SCOPED_TRACE(static_cast<int>(mode));
    socks.set_mode(mode);
    auto c = connect_client();
    (void)platform::send_all(c, as_bytes("never relayed"));
    // An empty string means a proper end of stream, unlike the missing value that stands for a
    // hang.
    EXPECT_EQ(read_to_end(c), "");
    // Switched back only after the client has seen its connection end, so the refused handshake
    // runs in the mode under test.
    socks.set_mode(Mode::Normal);
    expect_echo("still accepting");
  }
}

TEST_F(SplitRelayTest, EveryFormOfBoundAddressIsSkipped) {
  using Mode = Socks5Server::Mode;
  for (Mode mode : {Mode::Normal, Mode::BoundDomain, Mode::BoundIpv6}) {
    SCOPED_TRACE(static_cast<int>(mode));
    socks.set_mode(mode);
    // The reply's length depends on the form of its bound address. If too few or too many bytes
    // were skipped, the echoed text would gain or lose its beginning.
    expect_echo("first bytes after the reply");
  }
}

TEST_F(SplitRelayTest, Ipv6DestinationTravelsAsAddressType4) {
  LoopbackServer echo6{testing::echo, true};
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << echo6.error();
  redirects.set_default(v6_context(echo6.port()));
  expect_echo("over IPv6");
  auto requests = socks.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 22u);
  EXPECT_EQ(requests[0][3], 4);
  // The address fills bytes 4 to 19 of the 22-byte request, so index 19 is its last byte.
  EXPECT_EQ(requests[0][19], 1);  // ::1
}

TEST_F(SplitRelayTest, UnusableRedirectContextClosesBeforeTheEngineIsAsked) {
  Bytes short_v6(23, 0);
  short_v6[0] = 23;
  // The IPv4 context stops at 7 of its 8 bytes, the IPv6 one at 23 of 24, and the other two carry
  // family 0.
  for (const Bytes& context :
       {Bytes{2, 0, 0, 80, 127, 0, 0}, short_v6, Bytes(16, 0), Bytes(4097, 0)}) {
    redirects.set_default(context);
    auto c = connect_client();
    EXPECT_EQ(read_to_end(c), "");
  }
  EXPECT_EQ(socks.accepted(), 0);
}

TEST_F(SplitRelayTest, ThousandConcurrentConnectionsDeliverEveryByte) {
  constexpr int kConnections = 1000;
  constexpr std::size_t kBytes = 2048;
  // Two ids less than 256 apart never share a pattern, so bytes delivered to a neighbouring
  // connection are noticed. Id 1, for example, starts with 7, 20, 33.
  auto pattern = [](int id) {
    std::string s(kBytes, '\0');
    for (std::size_t i = 0; i < kBytes; ++i) s[i] = static_cast<char>((id * 7 + i * 13) & 0xff);
    return s;
  };
  socks.echo_in_place(true);
  std::vector<platform::Socket> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connect_client());
    ASSERT_TRUE(clients.back().valid());
  }
  // All are open at once; every one carries its own bytes.
  for (int i = 0; i < kConnections; ++i)
    ASSERT_TRUE(platform::send_all(clients[i], as_bytes(pattern(i))));
  int intact = 0;
  for (int i = 0; i < kConnections; ++i) {
    if (read_exactly(clients[i], kBytes) == pattern(i)) ++intact;
  }
  EXPECT_EQ(intact, kConnections);
  // Every client is half-closed before the first wait, and the empty reads show that nothing
  // follows the expected bytes.
  for (auto& c : clients) platform::shutdown_send(c);
  for (auto& c : clients) EXPECT_EQ(read_to_end(c), "");
}

TEST_F(SplitRelayTest, StopEndsAcceptingWithoutWaitingForOpenRelays) {
  auto open = connect_client();
  ASSERT_TRUE(platform::send_all(open, as_bytes("before")));
  // Waiting for the echo makes sure the relay is established before the stop, not merely queued.
  ASSERT_EQ(read_exactly(open, 6), "before");
  const std::uint16_t port = runtime.listenerPort;
  runtime.stop();  // returns although `open` is still being relayed
  EXPECT_FALSE(runtime.running());

  auto late = platform::tcp_connect({"127.0.0.1", port, false});
  // The connect may be refused, or may succeed and then be closed. Either is acceptable as long as
  // no data arrives.
  if (late) {
    EXPECT_EQ(read_to_end(*late), "");
  }

  ASSERT_TRUE(platform::send_all(open, as_bytes("after")));
  EXPECT_EQ(read_exactly(open, 5), "after");
}

#ifndef _WIN32
TEST_F(SplitRelayTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor; with the limit just above it the client gets it and the accept
  // that follows fails with EMFILE.
  auto probe = platform::tcp_listen({"127.0.0.1", 0, false}, 1);
  ASSERT_TRUE(probe.has_value());
  const auto lowest = static_cast<rlim_t>(probe->native());
  probe->close();
  rlimit low = saved;
  // The limit is one above the highest descriptor allowed. If the lowest free one is 20, a limit
  // of 21 leaves exactly that one for the client. Only the soft limit changes, so it can be raised
  // again.
  low.rlim_cur = lowest + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto c = platform::tcp_connect({"127.0.0.1", runtime.listenerPort, false});
  const bool starved = !platform::tcp_listen({"127.0.0.1", 0, false}, 1).has_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several refused accepts
  // Restored before the result checks, since an ASSERT that returned earlier would leave the low
  // limit to the tests that follow.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(starved);

  // The connection waited in the listen queue while accepts failed, and must be served once
  // descriptors are available again.
  ASSERT_TRUE(platform::send_all(*c, as_bytes("served after all")));
  EXPECT_EQ(read_exactly(*c, 16), "served after all");
}
#endif

}  // namespace
}  // namespace kivo::service
