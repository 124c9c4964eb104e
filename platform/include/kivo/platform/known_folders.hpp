#pragma once
// The user's known folders. POSIX stand-in: XDG_CONFIG_HOME (else ~/.config) for roaming data,
// XDG_DATA_HOME (else ~/.local/share) for local data.
#include <filesystem>
#include <optional>

namespace kivo::platform {

enum class KnownFolder { RoamingAppData, LocalAppData };

std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace kivo::platform
