#pragma once
// Points folder variables of the environment (XDG_DATA_HOME and the like) at folders of their own
// name in a fresh temporary folder for the life of one test, then puts the old values back.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo/platform/env.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

namespace kivo::platform::testing {

class TempEnvFolders {
 public:
  explicit TempEnvFolders(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      saved_.emplace_back(name, get_env_utf8(name));
      set_env(name, path_to_utf8(dir_ / name));
    }
  }
  TempEnvFolders(const TempEnvFolders&) = delete;
  TempEnvFolders& operator=(const TempEnvFolders&) = delete;
  ~TempEnvFolders() {
    for (const auto& [name, value] : saved_) {
      if (value)
        set_env(name, *value);
      else
        unset_env(name);
    }
  }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kivo::platform::testing
