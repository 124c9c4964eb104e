#pragma once
// Folders and files with access lists of their own, for what the privileged service keeps.
// Windows: protected (not inherited) discretionary access lists. POSIX stand-in: file modes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

// Creates the folder and every missing parent. Each folder this call creates gets a protected
// access list: SYSTEM and Administrators full control, users read and traverse, inherited by what
// is created inside (POSIX: mode 0755). A folder that exists is left as it is.
// Error: the system's error text.
std::expected<void, std::string> create_protected_directories(const std::filesystem::path& path);

// Replaces the whole file with `bytes`; the file grants full control to SYSTEM and Administrators
// and nothing to anyone else, with nothing inherited from the folder (POSIX: mode 0600). The
// access list is set on the temporary file before it replaces the target, so the content is never
// readable under looser rights. Error: the system's error text.
std::expected<void, std::string> write_private_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes);

}  // namespace kivo::platform
