#pragma once
// Folders and files with access lists of their own, for what the privileged service keeps.
// Windows: protected (not inherited) discretionary access lists. POSIX stand-in: file modes.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo/platform/directory.hpp"

namespace kivo::platform {

// Creates the folder and every missing parent; each folder this creates gets a protected access
// list: SYSTEM and Administrators full control, users read and traverse, inherited by what is
// created inside (POSIX: mode 0755). The last `owned` folders of the path are the caller's own:
// each of them that already exists must be a real folder (no reparse point or symbolic link) owned
// by SYSTEM, Administrators or the running account (POSIX: root or the running user, and writable
// by neither its group nor others), or it is moved aside (renamed
// "<name>.untrusted-<n>") and made anew; one that is kept gets the protected access list too.
// Each owned folder is judged on its own handle, opened relative to the folder before it without
// following a link, after it was created or found, so one that appears between the two is judged
// as well. The result holds the innermost folder. Error: the system's error text.
std::expected<Directory, std::string> create_protected_directories(
    const std::filesystem::path& path, std::size_t owned = 0);

// The folder that create_protected_directories made, opened again the same way without making,
// moving or changing anything: a missing folder, a link, or an owned folder that the creation
// would have moved aside is the error.
std::expected<Directory, std::string> open_protected_directory(const std::filesystem::path& path,
                                                               std::size_t owned = 0);

// Replaces the whole file with `bytes`; the file grants full control to SYSTEM and Administrators
// and nothing to anyone else, with nothing inherited from the folder (POSIX: mode 0600). The
// access list is set on the temporary file before it replaces the target, so the content is never
// readable under looser rights. Error: the system's error text.
std::expected<void, std::string> write_private_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes);

}  // namespace kivo::platform
