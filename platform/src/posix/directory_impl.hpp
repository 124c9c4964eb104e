#pragma once
// What a Directory holds on POSIX (directory.cpp; made by secure_files.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "kivo/platform/directory.hpp"

namespace kivo::platform {

struct Directory::Impl {
  std::filesystem::path path;
  int fd = -1;
  // The folder the owned part starts from, and the owned folders' names below it, outermost
  // first: how the path is walked again to tell whether it still leads here.
  std::filesystem::path base;
  std::vector<std::string> owned;
  ~Impl();
};

}  // namespace kivo::platform
