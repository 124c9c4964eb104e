#pragma once
// Whether the Windows build's tests run under Wine, for the few facilities Wine answers
// differently (its server, not the process, holds every socket, so it names no socket's owner).
#ifdef _WIN32
#include <windows.h>
#endif

namespace kivo::platform::testing {

inline bool running_under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kivo::platform::testing
