#pragma once
// The runtime stand-in as a runtime's library with the version block that a real runtime's
// library carries (the stand-in is built without one), for folders that are checked by it.
#include <windows.h>

#include <array>
#include <cstddef>
#include <filesystem>

namespace kivo::shell::testing {

// Copies `standin` to `dll` (making its folders) and gives the copy the file version `version`.
// False when Windows refused one of the steps.
inline bool place_stamped_runtime(const std::filesystem::path& standin,
                                  const std::filesystem::path& dll, std::array<WORD, 4> version) {
  struct VersionBlock {
    WORD length;
    WORD value_length;
    WORD type;
    wchar_t key[16];
    WORD padding;
    VS_FIXEDFILEINFO fixed;
  };
  static_assert(offsetof(VersionBlock, fixed) == 40);
  VersionBlock block{};
  block.length = sizeof block;
  block.value_length = sizeof block.fixed;
  const wchar_t key[] = L"VS_VERSION_INFO";
  static_assert(sizeof key == sizeof block.key);
  for (std::size_t i = 0; i < std::size(key); ++i) block.key[i] = key[i];
  block.fixed.dwSignature = VS_FFI_SIGNATURE;
  block.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  block.fixed.dwFileVersionMS = block.fixed.dwProductVersionMS = MAKELONG(version[1], version[0]);
  block.fixed.dwFileVersionLS = block.fixed.dwProductVersionLS = MAKELONG(version[3], version[2]);
  block.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  block.fixed.dwFileOS = VOS_NT_WINDOWS32;
  block.fixed.dwFileType = VFT_DLL;

  std::error_code ec;
  std::filesystem::create_directories(dll.parent_path(), ec);
  if (!std::filesystem::copy_file(standin, dll, std::filesystem::copy_options::overwrite_existing,
                                  ec)) {
    return false;
  }
  HANDLE update = BeginUpdateResourceW(dll.c_str(), FALSE);
  if (!update) return false;
  if (!UpdateResourceW(update, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1),  // RT_VERSION
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &block, sizeof block)) {
    EndUpdateResourceW(update, TRUE);
    return false;
  }
  return EndUpdateResourceW(update, FALSE) != FALSE;
}

}  // namespace kivo::shell::testing
