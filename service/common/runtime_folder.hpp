#pragma once
// The service's runtime folder and the writes of its files.
#include <expected>
#include <filesystem>
#include <string>

#include "kivo/platform/directory.hpp"

namespace kivo::service {

// The service runtime folder: %ProgramData%\KivoVPN\runtime, else the local application data
// folder of the running account, else the current directory, followed by KivoVPN\runtime.

// Never fails; does not create the folder.
std::filesystem::path runtime_dir();

// The runtime folder as one operation judged it, once: the folder, or why it is not the service's
// own (missing, another owner's, a link). Every step of the operation that reads or removes a
// record of it is handed this, so that no step judges the folder again on its own.
using RuntimeFolder = std::expected<platform::Directory, std::string>;

// Creates the folder and its missing parents with a protected access list (SYSTEM and
// Administrators full control, users read). Its last two folders (KivoVPN and runtime) are the
// service's own: one that someone else made before the service did (another owner, or a
// junction or link) is moved aside and made anew, and one that is kept gets the protected list
// again. Each is judged on its own handle after it was made or found, and the result holds the
// runtime folder itself. Error: the system's error text.
RuntimeFolder create_runtime_dir(const std::filesystem::path& dir);

// The runtime folder as create_runtime_dir left it, judged again on its handles; nothing is made
// or moved. Error: the system's error text (also for a missing folder).
RuntimeFolder open_runtime_dir(const std::filesystem::path& dir);

}  // namespace kivo::service
