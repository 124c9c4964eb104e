#pragma once
// Loopback ports for tests that start real programs in place of the product's fixed ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kivo/platform/sockets.hpp"

namespace kivo::platform::testing {

// `count` different ports that are free on 127.0.0.1 when chosen. They lie below the range the
// system hands out by itself and are looked for from a random start, so that two test runs on
// one machine do not pick the same ones.
inline std::vector<std::uint16_t> free_loopback_ports(std::size_t count) {
  constexpr int kFirst = 20000, kLast = 32000;
  std::random_device seed;
  int next = kFirst + std::uniform_int_distribution<int>(0, kLast - kFirst - 1)(seed);
  std::vector<Socket> held;  // kept until all are chosen, so that none repeats
  std::vector<std::uint16_t> ports;
  for (int tries = 0; ports.size() < count && tries < kLast - kFirst; ++tries) {
    const auto port = static_cast<std::uint16_t>(next);
    next = next + 1 >= kLast ? kFirst : next + 1;
    if (auto s = tcp_listen({"127.0.0.1", port, false}, 1)) {
      held.push_back(std::move(*s));
      ports.push_back(port);
    }
  }
  if (ports.size() < count) ADD_FAILURE() << "no free loopback ports";
  ports.resize(count, 0);
  return ports;
}

}  // namespace kivo::platform::testing
