#pragma once
// Known folders for unit tests: each one set to a folder of the test's own, or missing.
#include <map>

#include "kivo/platform/known_folders.hpp"

namespace kivo::platform::testing {

class FakeKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> get(KnownFolder folder) override {
    auto it = folders_.find(folder);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }
  void set(KnownFolder folder, std::filesystem::path path) { folders_[folder] = std::move(path); }
  void remove(KnownFolder folder) { folders_.erase(folder); }

 private:
  std::map<KnownFolder, std::filesystem::path> folders_;
};

}  // namespace kivo::platform::testing
