// The relay loops as the split tunnel's listener uses them: what an accepted socket is set up
// with, what a handler that starts nothing leaves, and that connections cost no threads.
#include "kivo/platform/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

int int_option(const Socket& s, int level, int name) {
  int value = 0;
#ifdef _WIN32
  int size = sizeof value;
  getsockopt(static_cast<SOCKET>(s.native()), level, name, reinterpret_cast<char*>(&value), &size);
#else
  socklen_t size = sizeof value;
  getsockopt(static_cast<int>(s.native()), level, name, &value, &size);
#endif
  return value;
}

TEST(Relay, AcceptedSocketsKeepAliveAndSendAtOnce) {
  std::atomic<int> keepalive{-1}, nodelay{-1};
  auto listener = start_relay_listener({"127.0.0.1", 0, false}, {}, [&](RelayConnection& c) {
    keepalive = int_option(c.accepted(), SOL_SOCKET, SO_KEEPALIVE);
    nodelay = int_option(c.accepted(), IPPROTO_TCP, TCP_NODELAY);
  });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto client = tcp_connect({"127.0.0.1", (*listener)->port(), false});
  ASSERT_TRUE(client.has_value()) << client.error();
  // The handler started nothing: the relay closes the connection.
  std::uint8_t byte = 0;
  auto n = recv_some(*client, std::span(&byte, 1));
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_NE(keepalive.load(), 0);
  EXPECT_NE(nodelay.load(), 0);
}

TEST(Relay, ConnectionsCostNoThreads) {
  auto listener = start_relay_listener({"127.0.0.1", 0, false}, {}, [](RelayConnection&) {});
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::size_t loops = relay_loop_threads();
  EXPECT_EQ(loops, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Socket> clients;
  for (int i = 0; i < 200; ++i) {
    auto c = tcp_connect({"127.0.0.1", (*listener)->port(), false});
    ASSERT_TRUE(c.has_value()) << c.error();
    clients.push_back(std::move(*c));
  }
  EXPECT_EQ(relay_loop_threads(), loops);
}

}  // namespace
}  // namespace kivo::platform
