#pragma once
// Opening and reading a file that a less trusted caller named (files.cpp); the pipe's stand-in
// opens it as its client.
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

// Whom a file is read for: the open and the read run on a thread of its own that takes this
// user's file-system identity (user, group and supplementary groups) and none of the service's
// capabilities, so the kernel itself decides, with the file's mode and access list and the search
// permission of every folder on the way, as it would for the user's own open and read.
struct FileReader {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
};

// Opened one component at a time, each relative to the folder before it and none through a
// symbolic link, so nothing renamed or linked on the path meanwhile can lead elsewhere. The file
// itself is first reached without being opened (O_PATH): only once it is known to be a regular
// file that may be read is it opened for reading, so no FIFO, device or socket is ever opened.
// Files of /proc are refused: what they show depends on the process that reads them.
std::expected<NamedFile, FileError> open_named_file(const std::filesystem::path& path);
// The whole content, refused when it holds more than `max_bytes`.
std::expected<std::string, FileError> read_bounded(const NamedFile& file, std::size_t max_bytes);
// open_named_file and read_bounded as `reader`.
std::expected<std::string, FileError> read_named_file_as(const std::filesystem::path& path,
                                                         std::size_t max_bytes,
                                                         const FileReader& reader);

}  // namespace kivo::platform::posix
