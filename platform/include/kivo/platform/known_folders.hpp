#pragma once
// The user's known folders. POSIX stand-in: XDG_CONFIG_HOME (else ~/.config) for roaming data,
// XDG_DATA_HOME (else ~/.local/share) for local data.
#include <filesystem>
#include <optional>

namespace kivo::platform {

enum class KnownFolder { RoamingAppData, LocalAppData };

std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The known folders as an object, so operations can be handed other folders in tests.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual std::optional<std::filesystem::path> get(KnownFolder folder) = 0;
};

// known_folder, asked afresh at every call.
KnownFolders& system_known_folders();

}  // namespace kivo::platform
