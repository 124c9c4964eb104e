#pragma once
// The service runtime folder: %ProgramData%\KivoVPN\runtime, else the local application data
// folder of the running account, else the current directory, followed by KivoVPN\runtime.
#include <expected>
#include <filesystem>
#include <string>

namespace kivo::service {

// Never fails; does not create the folder.
std::filesystem::path runtime_dir();

// Creates the folder and its missing parents. Folders this creates get a protected access list
// (SYSTEM and Administrators full control, users read); an existing folder is used as it is.
// Error: the system's error text.
std::expected<void, std::string> create_runtime_dir(const std::filesystem::path& dir);

}  // namespace kivo::service
