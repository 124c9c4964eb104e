#pragma once
// What a Directory holds on Windows (directory.cpp; made by secure_files.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "kivo/platform/directory.hpp"
#include "wide.hpp"

namespace kivo::platform {

struct Directory::Impl {
  std::filesystem::path path;
  std::filesystem::path full;  // absolute
  // The folder the owned part starts from and the owned folders' names below it, outermost first.
  std::filesystem::path base;
  std::vector<std::wstring> owned;
  // The base and every owned folder, held: the last is this folder.
  std::vector<win32::Handle> chain;
  HANDLE folder() const { return chain.back().get(); }
};

}  // namespace kivo::platform
