#pragma once
// Self-update: ask the release endpoints for a newer version, download its installer, verify the
// signature before anything is written, write it to a new temporary folder and start it in passive
// mode. The program ends only once the installer has really started.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivo/shell/update/http_fetch.hpp"
#include "kivo/shell/update/installer.hpp"
#include "kivo/shell/update/release_manifest.hpp"
#include "kivo/shell/update/semver.hpp"

namespace kivo::shell {

// The largest release manifest and installer taken; a longer body is an answer that never came.
inline constexpr std::uint64_t kManifestBodyLimit = 1024 * 1024;
inline constexpr std::uint64_t kInstallerBodyLimit = 512ull * 1024 * 1024;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // asked in this order
  std::string pubkey;                  // the minisign public-key file as Base64
  std::string install_mode = "passive";
};

// What the updater reaches outside itself; tests hand in fakes.
struct UpdateEnvironment {
  HttpFetcher* http = nullptr;
  // Starts the installer with the system's "open" action, its window shown.
  std::function<std::expected<void, std::string>(const LaunchCommand&)> launch;
  std::function<void(int exit_code)> exit_process;
  std::filesystem::path temp_root;
  std::vector<std::string> own_args;       // the words the program was started with
  std::optional<std::string> system_root;  // SYSTEMROOT
};

struct FoundUpdate {
  ReleaseManifest manifest;
  PlatformEntry entry;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, SemVer current_version, std::string installer_kind,
          UpdateEnvironment env);

  const SemVer& current_version() const { return current_; }
  const std::string& user_agent() const { return user_agent_; }

  // A newer release, or none when there is no update. Error: the check failed.
  std::expected<std::optional<FoundUpdate>, std::string> check();

  // Downloads the entry's file and verifies it against the configured key. Error: the download or
  // the verification failed; nothing was written.
  std::expected<std::string, std::string> download(const PlatformEntry& entry,
                                                   const BodyProgress* progress = nullptr);

  // Writes the verified file to a new temporary folder and starts it; once it has started the
  // program ends with exit code 0 (this does not return then). Error: nothing was started.
  std::expected<void, std::string> install(std::string verified_bytes);

 private:
  UpdaterSettings settings_;
  SemVer current_;
  std::string installer_kind_;
  UpdateEnvironment env_;
  std::string user_agent_;
};

}  // namespace kivo::shell
