#pragma once
// Opening and reading a file that a less trusted caller named (files.cpp); the pipe's stand-in
// checks the opened file against its client before reading it.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"

namespace kivo::platform::posix {

// An open descriptor of a regular file reached without a symbolic link; closed when dropped.
class NamedFile {
 public:
  NamedFile(int fd, struct stat st) : fd_(fd), st_(st) {}
  NamedFile(NamedFile&& other) noexcept : fd_(other.fd_), st_(other.st_) { other.fd_ = -1; }
  NamedFile(const NamedFile&) = delete;
  NamedFile& operator=(const NamedFile&) = delete;
  NamedFile& operator=(NamedFile&&) = delete;
  ~NamedFile();
  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }

 private:
  int fd_;
  struct stat st_;
};

// Whom a file is opened for: the file is taken only when this user could open it for reading
// itself, which takes search permission on every folder on the way and read permission on the
// file (the stand-in of an access check against the client's token).
struct FileReader {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
};

// Opened one component at a time, each relative to the folder before it and none through a
// symbolic link, so nothing renamed or linked on the path meanwhile can lead elsewhere. With a
// reader, every folder on the way and the file are judged for that reader on their descriptors.
std::expected<NamedFile, FileError> open_named_file(const std::filesystem::path& path,
                                                    const FileReader* reader = nullptr);
// Whether `reader` has the `mask` permission (4 read, 1 search) on a file of status `st`.
bool reader_may(const FileReader& reader, const struct stat& st, unsigned mask);
// The whole content, refused when it holds more than `max_bytes`.
std::expected<std::string, FileError> read_bounded(const NamedFile& file, std::size_t max_bytes);

}  // namespace kivo::platform::posix
