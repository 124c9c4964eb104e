#pragma once
// Running processes for unit tests: a list a test fills, a switch that makes the listing fail,
// and a count of the listings asked for.
#include <vector>

#include "kivo/platform/running_processes.hpp"

namespace kivo::platform::testing {

class FakeProcessList final : public ProcessList {
 public:
  std::expected<std::vector<ProcessImage>, std::string> running_processes() override {
    ++listings;
    if (fail) return std::unexpected(std::string("the process table cannot be read"));
    return processes;
  }
  void add(std::string name, std::string path, std::uint32_t pid = 0) {
    processes.push_back({pid, std::move(name), std::move(path)});
  }

  bool fail = false;
  std::vector<ProcessImage> processes;
  int listings = 0;
};

}  // namespace kivo::platform::testing
