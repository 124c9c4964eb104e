#pragma once
// Files are always written whole: a temporary file beside the target, then an atomic replace.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

struct FileError {
  bool not_found = false;  // the file (or a folder on its path) does not exist
  std::string text;        // the system's error text
};

std::expected<std::string, FileError> read_file(const std::filesystem::path& path);
// Replaces the whole file with `bytes`; the old content stays intact when this fails.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);
// Creates the folder and every missing parent; an existing folder is fine.
std::expected<void, std::string> create_directories(const std::filesystem::path& path);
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
