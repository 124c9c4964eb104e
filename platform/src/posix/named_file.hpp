#pragma once
// Opening and reading a file that a less trusted caller named (files.cpp); the pipe's stand-in
// checks the opened file against its client before reading it.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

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

std::expected<NamedFile, FileError> open_named_file(const std::filesystem::path& path);
// The whole content, refused when it holds more than `max_bytes`.
std::expected<std::string, FileError> read_bounded(const NamedFile& file, std::size_t max_bytes);

}  // namespace kivo::platform::posix
