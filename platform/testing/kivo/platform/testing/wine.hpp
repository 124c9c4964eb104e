#pragma once
// Whether the Windows build's tests run under Wine, for the few facilities Wine answers
// differently (its server, not the process, holds every socket, so it names no socket's owner),
// and the host beneath it, where a test needs what Wine cannot make itself: a link, or a process
// of another user.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <string>
#endif

namespace kivo::platform::testing {

inline bool running_under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

#ifdef _WIN32
// The host's name of a path whose folder exists; empty outside Wine.
inline std::string unix_path(const std::filesystem::path& path) {
  using WineUnixName = char*(__cdecl*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<WineUnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return {};
  char* name = unix_name(path.parent_path().c_str());
  if (name == nullptr) return {};
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out + "/" + path.filename().string();
}

// Starts a host shell script (no double quotes in it); Wine gives no handle to wait on, so
// callers wait for what it makes.
inline bool host_shell(const std::string& script) {
  std::wstring command = L"Z:\\bin\\sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}
#endif

}  // namespace kivo::platform::testing
