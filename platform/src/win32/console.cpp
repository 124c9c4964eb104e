#include "kivo/platform/console.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "wide.hpp"

namespace kivo::platform {
namespace {

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool write_handle(DWORD which, std::string_view bytes) {
  std::fflush(which == STD_OUTPUT_HANDLE ? stdout : stderr);
  HANDLE h = GetStdHandle(which);
  if (!usable(h)) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; bytes would be read in its code page.
    std::wstring text = win32::widen(bytes);
    const wchar_t* p = text.data();
    DWORD left = static_cast<DWORD>(text.size());
    while (left > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(h, p, left, &done, nullptr) || done == 0) return false;
      p += done;
      left -= done;
    }
    return true;
  }
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
        done == 0) {
      return false;
    }
    bytes.remove_prefix(done);
  }
  return true;
}

}  // namespace

std::vector<std::string> command_line_words() {
  std::vector<std::string> words;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return words;
  for (int i = 0; i < count; ++i) words.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return words;
}

void attach_standard_streams() {
  bool out_missing = !usable(GetStdHandle(STD_OUTPUT_HANDLE));
  bool err_missing = !usable(GetStdHandle(STD_ERROR_HANDLE));
  if (!out_missing && !err_missing) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // Inheritable, so a child that keeps our standard handles writes to the same console.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
  if (!usable(console)) return;
  if (out_missing) {
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    std::freopen("CONOUT$", "w", stdout);
  }
  if (err_missing) {
    SetStdHandle(STD_ERROR_HANDLE, console);
    std::freopen("CONOUT$", "w", stderr);
  }
}

bool write_standard_output(std::string_view bytes) {
  return write_handle(STD_OUTPUT_HANDLE, bytes);
}
bool write_standard_error(std::string_view bytes) { return write_handle(STD_ERROR_HANDLE, bytes); }

}  // namespace kivo::platform
