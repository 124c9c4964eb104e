#pragma once
// Files are always written whole: a temporary file beside the target, then an atomic replace.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

struct FileError {
  bool not_found = false;  // the file (or a folder on its path, or its process in /proc) is gone
  std::string text;        // the system's error text
};

std::expected<std::string, FileError> read_file(const std::filesystem::path& path);
// A file that a less trusted caller named, read with a bound: it must be a regular file on a local
// disk (no device, pipe or directory, no reparse point or symbolic link in its path, never a
// network share), opened so that a pipe server behind the name could not impersonate us (Windows:
// SECURITY_SQOS_PRESENT at identification level), and at most `max_bytes` long; a longer file is
// refused before anything of it is held.
std::expected<std::string, FileError> read_named_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);
// Whether a path text (UTF-8) is absolute on the local machine in the plainest form: Windows: a
// drive letter, a colon and a separator (never \\server\share, \\?\, \\.\ or \??\); POSIX: a
// leading slash.
bool is_local_absolute_path(std::string_view utf8);
// Replaces the whole file with `bytes`; the old content stays intact when this fails.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);
// Creates the folder and every missing parent; an existing folder is fine.
std::expected<void, std::string> create_directories(const std::filesystem::path& path);
// The user's own folders and files (the client's state, request and runtime files), kept to the
// user as the per-user folders on Windows keep them: POSIX stand-in: folders this makes 0700 (and
// the innermost one made 0700 when it is the user's), files written 0600 whatever they were;
// Windows: create_directories and write_file_atomic, the files taking the per-user folder's access.
std::expected<void, std::string> create_user_directories(const std::filesystem::path& path);
std::expected<void, std::string> write_user_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes);
// Removes a file; a missing file is not an error.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);
// Any kind of entry at the path (file, folder, link target).
bool path_exists(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);

// The system's text for an error number (Windows: FormatMessageW; POSIX: strerror), followed by
// " (os error N)".
std::string system_error_text(int code);
// The text for the calling thread's last error (GetLastError or errno).
std::string last_system_error_text();

}  // namespace kivo::platform
