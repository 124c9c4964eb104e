#pragma once
// A folder held by its handle: what is read, written or removed through it happens in that folder,
// whatever is renamed, replaced or linked on its path afterwards. Names given to it are single
// entries of the folder, never paths. Windows: NtCreateFile relative to the folder's handle with
// OBJ_DONT_REPARSE, the folder held without delete sharing (so it cannot be renamed or replaced
// while held); POSIX stand-in: openat/renameat/unlinkat on the folder's descriptor, O_NOFOLLOW.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/platform/files.hpp"

namespace kivo::platform {

class Directory {
 public:
  struct Impl;
  explicit Directory(std::unique_ptr<Impl> impl);
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;
  ~Directory();

  // The path the folder was opened at (for messages and for programs that take a path).
  const std::filesystem::path& path() const;
  // Replaces the whole entry `name` with `bytes` (a temporary entry beside it, then a rename); the
  // file takes the folder's access (POSIX: a replaced file keeps its mode, a new one 0644).
  std::expected<void, std::string> write_atomic(std::string_view name,
                                                std::string_view bytes) const;
  // The same, with full control for SYSTEM and Administrators and nothing for anyone else, set
  // before any byte is written (POSIX: mode 0600).
  std::expected<void, std::string> write_private_atomic(std::string_view name,
                                                        std::string_view bytes) const;
  // A regular file of the folder, read whole; a link or reparse point at the name is refused.
  std::expected<std::string, FileError> read(std::string_view name) const;
  // Removes the entry (never what a link at the name points to); a missing entry is no error.
  std::expected<void, std::string> remove(std::string_view name) const;
  // Whether the path still names this very folder, reached without a link or reparse point in its
  // owned part: for handing the path to a program that opens it by name.
  bool still_at_path() const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::platform
