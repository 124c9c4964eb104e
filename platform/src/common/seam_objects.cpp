// The environment and the known folders as objects over the free functions.
#include "kivo/platform/env.hpp"
#include "kivo/platform/known_folders.hpp"

namespace kivo::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  EnvValue get(std::string_view name) override { return get_env(name); }
};

class ShellKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> get(KnownFolder folder) override {
    return known_folder(folder);
  }
};

}  // namespace

Environment& system_environment() {
  static ProcessEnvironment env;
  return env;
}

KnownFolders& system_known_folders() {
  static ShellKnownFolders folders;
  return folders;
}

}  // namespace kivo::platform
