// Who listens on a loopback port, from the system's own tables: our sockets by the address they
// are bound to, and a socket of another process (another user's on the POSIX build when run as
// root; under Wine a child program, whose owner Wine does not name).
#include "kivo/platform/port_listeners.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/sockets.hpp"
#include "kivo/platform/testing/free_ports.hpp"
#include "kivo/platform/testing/port_squatter.hpp"
#include "kivo/platform/testing/wine.hpp"

namespace kivo::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the table should say of a socket of this process: Wine's server holds every socket, so it
// names no owner.
PortListener ours() {
  if (testing::running_under_wine()) return PortListener{std::nullopt, {}};
  return PortListener{current_process_id(),
                      path_to_utf8(current_executable_path().value_or("").filename())};
}

std::uint16_t free_port() {
  return testing::free_loopback_ports(1).front();
}

std::vector<PortListener> listeners_of(std::uint16_t port) {
  auto listeners = loopback_port_listeners(port);
  EXPECT_TRUE(listeners.has_value()) << listeners.error();
  return listeners.value_or(std::vector<PortListener>{});
}

TEST(LoopbackPortListeners, OurListenerCountsWhenItWouldTakeAConnectionTo127001) {
  struct Case {
    SocketAddress bound;
    bool counts;
  } cases[] = {
      {{"127.0.0.1", 0, false}, true},  {{"0.0.0.0", 0, false}, true},
      {{"::", 0, true}, true},  // the wildcard of a socket that may take IPv4 as well
      {{"127.0.0.2", 0, false}, false}, {{"::1", 0, true}, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.bound.ip);
    c.bound.port = free_port();
    auto listener = tcp_listen(c.bound, 4);
    if (!listener && c.bound.v6) {
      std::cout << "no IPv6 listener here (" << listener.error() << "); case passed over\n";
      continue;
    }
    ASSERT_TRUE(listener.has_value()) << listener.error();
    if (c.counts) {
      EXPECT_THAT(listeners_of(c.bound.port), ElementsAre(ours()));
    } else {
      EXPECT_THAT(listeners_of(c.bound.port), IsEmpty());
    }
  }
}

TEST(LoopbackPortListeners, ConnectionsOnThePortAreNotListeners) {
  const std::uint16_t port = free_port();
  EXPECT_THAT(listeners_of(port), IsEmpty());
  auto listener = tcp_listen({"127.0.0.1", port, false}, 4);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto client = tcp_connect({"127.0.0.1", port, false});
  ASSERT_TRUE(client.has_value()) << client.error();
  auto accepted = accept_connection(*listener);
  ASSERT_TRUE(accepted.has_value());
  // The accepted end has the same local port, but only the listening socket counts.
  EXPECT_THAT(listeners_of(port), ElementsAre(ours()));
  listener->close();
  EXPECT_THAT(listeners_of(port), IsEmpty());
}

// Other tests' sockets open and close all the while: the listener is named once, every time. The
// others are bound to 127.0.0.2, so that no other test's connection to 127.0.0.1 reaches them.
TEST(LoopbackPortListeners, AListenerIsNamedOnceWhileOtherSocketsComeAndGo) {
  // Wine reads the host's tables through its server, slowly: fewer sockets and looks there.
  const bool wine = testing::running_under_wine();
  const int threads = wine ? 2 : 4, sockets = wine ? 25 : 50, looks = wine ? 20 : 100;
  const std::uint16_t port = free_port();
  auto listener = tcp_listen({"127.0.0.1", port, false}, 4);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < threads; ++t) {
    churn.emplace_back([&] {
      while (!done) {
        std::vector<Socket> others;
        for (int i = 0; i < sockets; ++i) {
          auto other = tcp_listen({"127.0.0.2", 0, false}, 1);
          if (other) others.push_back(std::move(*other));
        }
      }
    });
  }
  int wrong = 0;
  for (int i = 0; i < looks; ++i) {
    if (listeners_of(port) != std::vector<PortListener>{ours()}) ++wrong;
  }
  done = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(wrong, 0) << "of " << looks << " looks";
}

#ifndef _WIN32
TEST(LoopbackPortListeners, AnotherUsersListenerIsNamedByItsProcess) {
  for (std::string address : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(address);
    const std::uint16_t port = free_port();
    testing::PortSquatter squatter(port, address);
    if (!squatter.listening() && address == "::") {
      std::cout << "no IPv6 listener here; case passed over\n";
      continue;
    }
    ASSERT_TRUE(squatter.listening());
    const std::string image =
        path_to_utf8(current_executable_path().value_or("").filename());  // forked from us
    EXPECT_THAT(listeners_of(port), ElementsAre(PortListener{squatter.pid(), image}));
  }
}
#else
std::filesystem::path probe() {
  std::string path = KIVO_CHILDPROBE;
  // The build names it by its host path; under Wine the host's root is drive Z:.
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
  return path_from_utf8(path);
}

TEST(LoopbackPortListeners, AChildProgramsListenerIsNamedByItsProcess) {
  const std::uint16_t port = free_port();
  RunOptions options;
  options.output = OutputMode::Discard;
  auto child = system_process_runner().spawn(
      probe(), {"listen:" + std::to_string(port), "sleep:60000"}, options);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::vector<PortListener> found;
  for (int i = 0; i < 200 && found.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = listeners_of(port);
  }
  const PortListener expected = testing::running_under_wine()
                                    ? PortListener{std::nullopt, {}}
                                    : PortListener{(*child)->pid(), "childprobe.exe"};
  EXPECT_THAT(found, ElementsAre(expected));
  EXPECT_TRUE((*child)->kill_tree().has_value());
}
#endif

}  // namespace
}  // namespace kivo::platform
