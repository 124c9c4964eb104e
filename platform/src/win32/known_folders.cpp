// Known folders through the shell.
#include "kivo/platform/known_folders.hpp"

#include <windows.h>
// The shell headers need windows.h first; initguid.h turns the folder ids into definitions.
#include <initguid.h>
//
#include <knownfolders.h>
#include <shlobj.h>

namespace kivo::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  const KNOWNFOLDERID& id =
      folder == KnownFolder::RoamingAppData ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  PWSTR text = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && text != nullptr && text[0] != L'\0') {
    result = std::filesystem::path(std::wstring(text));
  }
  CoTaskMemFree(text);
  return result;
}

}  // namespace kivo::platform
