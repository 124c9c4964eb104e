#include "kivo/platform/console.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>

#include <cstdio>

#include "wide.hpp"

namespace kivo::platform {
namespace {

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The parent's console, when attach_standard_streams took it over: the handle it opened on it and
// which standard streams it put there.
struct TakenConsole {
  HANDLE output = nullptr;
  bool out = false;
  bool err = false;
};
TakenConsole g_taken;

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
  const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != FALSE;
  // ERROR_ACCESS_DENIED: the process has a console already (Wine hands a windowed program its
  // parent's), which serves the same.
  if (!attached && GetLastError() != ERROR_ACCESS_DENIED) return;
  // Inheritable, so a child that keeps our standard handles writes to the same console.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  if (!usable(console)) {
    if (attached) FreeConsole();
    return;
  }
  g_taken = {console, out_missing, err_missing};
  if (out_missing) {
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    std::freopen("CONOUT$", "w", stdout);
  }
  if (err_missing) {
    SetStdHandle(STD_ERROR_HANDLE, console);
    std::freopen("CONOUT$", "w", stderr);
  }
}

void ignore_console_interrupts() {
  // A handler of our own rather than the "ignore Ctrl+C" flag, which children would inherit.
  SetConsoleCtrlHandler(
      [](DWORD event) -> BOOL { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }, TRUE);
}

void release_console() {
  if (!g_taken.output) return;
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_taken.out) {
    std::freopen("NUL", "w", stdout);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  }
  if (g_taken.err) {
    std::freopen("NUL", "w", stderr);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
  }
  CloseHandle(g_taken.output);
  g_taken = {};
  FreeConsole();
}

bool write_standard_output(std::string_view bytes) {
  return write_handle(STD_OUTPUT_HANDLE, bytes);
}
bool write_standard_error(std::string_view bytes) {
  return write_handle(STD_ERROR_HANDLE, bytes);
}

std::size_t read_standard_input(char* buffer, std::size_t size) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(h) || size == 0) return 0;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console hands out UTF-16; what does not fit the buffer waits for the next call.
    static thread_local std::string pending;
    while (pending.empty()) {
      wchar_t wide[1024];
      DWORD got = 0;
      if (!ReadConsoleW(h, wide, 1024, &got, nullptr) || got == 0) return 0;
      pending = win32::narrow(std::wstring_view(wide, got));
    }
    const std::size_t n = pending.size() < size ? pending.size() : size;
    pending.copy(buffer, n);
    pending.erase(0, n);
    return n;
  }
  DWORD got = 0;
  const DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  // A pipe whose writer has gone reports ERROR_BROKEN_PIPE: the end of input.
  if (!ReadFile(h, buffer, want, &got, nullptr)) return 0;
  return got;
}

}  // namespace kivo::platform
