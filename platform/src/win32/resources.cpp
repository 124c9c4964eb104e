#include <windows.h>

#include <string>

#include "kivo/platform/resources.hpp"

namespace kivo::platform {

std::optional<std::string_view> embedded_resource(std::string_view name) {
  // Resource names are ASCII identifiers from our own .rc files.
  std::wstring wide(name.begin(), name.end());
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(module, wide.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!info) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, info);
  if (!loaded) return std::nullopt;
  const void* data = LockResource(loaded);
  DWORD size = SizeofResource(module, info);
  if (!data) return std::nullopt;
  return std::string_view(static_cast<const char*>(data), size);
}

}  // namespace kivo::platform
