// The relay loops as the split tunnel's listener uses them: what an accepted socket is set up
// with, what a handler that starts nothing leaves, and that connections cost no threads.
#include "kivo/platform/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers.
#include <windows.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#endif

#include <bit>
#include <cstdint>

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

// The processors this process may run on. With `narrow` (POSIX only), first limits it to the
// lowest of them: Wine can hang when a process changes its own affinity, so the Windows build
// only reads it.
std::size_t allowed_processors(bool narrow) {
#ifdef _WIN32
  (void)narrow;
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  if (narrow && CPU_COUNT(&set) > 1) {
    int lowest = 0;
    while (!CPU_ISSET(lowest, &set)) ++lowest;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(lowest, &one);
    // The loops' threads inherit the mask of the thread that starts them: this one.
    if (sched_setaffinity(0, sizeof one, &one) == 0) set = one;
  }
  return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
}

// First in this file, so that in a run of the whole program the loops start here.
TEST(Relay, LoopsFollowTheProcessAffinity) {
  // Before the loops start, the process is held to one processor where that is safe: the count
  // must follow the affinity and not the machine's processors.
  const bool fresh = relay_loop_threads() == 0;
  const std::size_t allowed = allowed_processors(fresh);
  ASSERT_GT(allowed, 0u);
  auto listener = start_relay_listener({"127.0.0.1", 0, false}, {}, [](RelayConnection&) {});
  ASSERT_TRUE(listener.has_value()) << listener.error();
  if (fresh) {
    EXPECT_EQ(relay_loop_threads(), allowed);
  }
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

// Once the listener is gone its port refuses: a caller that stops it may rely on that at once. One
// connection is served first, so that accepts are also waiting from the loops' own threads. Many
// rounds, as a listening socket that outlives its stop does so only for a moment.
TEST(Relay, DestroyedListenerRefusesAtOnce) {
  int accepted_after_stop = 0;
  for (int round = 0; round < 100; ++round) {
    std::mutex mutex;
    std::condition_variable changed;
    bool served = false;
    auto listener = start_relay_listener({"127.0.0.1", 0, false}, {}, [&](RelayConnection&) {
      std::lock_guard lock(mutex);
      served = true;
      changed.notify_all();
    });
    ASSERT_TRUE(listener.has_value()) << listener.error();
    const std::uint16_t port = (*listener)->port();
    auto first = tcp_connect({"127.0.0.1", port, false});
    ASSERT_TRUE(first.has_value()) << first.error();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return served; })) << "never served";
    }
    listener->reset();
    if (tcp_connect({"127.0.0.1", port, false}).has_value()) ++accepted_after_stop;
  }
  EXPECT_EQ(accepted_after_stop, 0);
}

TEST(Relay, ConnectionsCostNoThreads) {
  auto listener = start_relay_listener({"127.0.0.1", 0, false}, {}, [](RelayConnection&) {});
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const std::size_t loops = relay_loop_threads();
  EXPECT_GE(loops, 1u);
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
