#pragma once
// Visible windows for unit tests: a list of (process id, program path) and a switch that makes
// the enumeration fail.
#include <map>
#include <vector>

#include "kivo/platform/visible_windows.hpp"

namespace kivo::platform::testing {

class FakeWindowList final : public WindowList {
 public:
  std::expected<std::vector<std::uint32_t>, std::string> visible_window_process_ids() override {
    if (fail) return std::unexpected(std::string("EnumWindows failed"));
    return ids;
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    ++image_queries[pid];
    auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
  // A visible window of `pid`, whose program is `image` (none: the process cannot be opened).
  void add_window(std::uint32_t pid, std::optional<std::string> image) {
    ids.push_back(pid);
    if (image) images[pid] = *image;
  }

  bool fail = false;
  std::vector<std::uint32_t> ids;
  std::map<std::uint32_t, std::string> images;
  std::map<std::uint32_t, int> image_queries;
};

}  // namespace kivo::platform::testing
