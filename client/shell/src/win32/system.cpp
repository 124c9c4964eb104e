/*
 * Opens links, starts programs and runs work on a thread with a chosen stack size on Windows. Both
 * shell operations go through run_in_shell_apartment, which gives each call a fresh thread with
 * its own COM initialisation. The caller waits for that thread to end, so the work can refer to
 * the caller's locals and its result can be read without a lock.
 */
#include "kivo/shell/system.hpp"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
// After windows.h.
#include <objbase.h>

#include <cstdio>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::shell {
namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string u = platform::utf8_to_utf16(utf8);
  // wchar_t holds one UTF-16 unit on Windows, so the units are copied one for one, surrogate pairs
  // included.
  return std::wstring(u.begin(), u.end());
}

}  // namespace

std::expected<void, std::string> run_in_shell_apartment(
    const std::function<std::expected<void, std::string>()>& work) {
  std::expected<void, std::string> result;
  // A stack size of 0 selects the default of the executable.
  auto ran = run_on_thread_with_stack("shell call", 0, [&] {
    // A thread's COM mode cannot be changed once set, so a new thread avoids a clash with the
    // caller's. CoUninitialize balances successful calls only, which is why the failure path
    // returns before it.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
      result =
          std::unexpected("COM cannot be initialised for the shell (" + std::string(code) + ")");
      return;
    }
    result = work();
    CoUninitialize();
  });
  // Without a thread the work never ran, and result would still hold its initial value, which
  // reads as success.
  if (!ran) return std::unexpected(ran.error());
  return result;
}

std::expected<void, std::string> open_with_system(std::string_view link) {
  const std::wstring target = wide(link);
  return run_in_shell_apartment([&]() -> std::expected<void, std::string> {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The thread ends after the call: the shell must be done with the link by then.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      return std::unexpected("the system could not open the link (error " +
                             std::to_string(GetLastError()) + ")");
    }
    return {};
  });
}

std::expected<void, std::string> launch_with_system(const LaunchCommand& command) {
  const std::wstring file = command.program.wstring();
  const std::wstring params = wide(windows_parameters(command.args));
  return run_in_shell_apartment([&]() -> std::expected<void, std::string> {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = params.empty() ? nullptr : params.c_str();
    info.nShow = SW_SHOW;
    if (!ShellExecuteExW(&info)) {
      return std::unexpected(platform::system_error_text(static_cast<int>(GetLastError())));
    }
    // SEE_MASK_NOCLOSEPROCESS leaves the process handle for the caller to close. It can be null
    // even on success, when the shell started no new process.
    if (info.hProcess) CloseHandle(info.hProcess);
    return {};
  });
}

std::expected<void, std::string> run_on_thread_with_stack(std::string_view name,
                                                          std::size_t stack_bytes,
                                                          const std::function<void()>& work) {
  // The new thread reads this from the caller's frame, which stays valid because the wait below
  // has no time limit.
  struct Start {
    std::wstring name;
    const std::function<void()>* work;
  } start{wide(name), &work};
  // With STACK_SIZE_PARAM_IS_A_RESERVATION, stack_bytes is the address space reserved for the
  // stack; without the flag it would set the memory committed at the start.
  HANDLE thread = CreateThread(
      nullptr, stack_bytes,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Start*>(p);
        // Thread names are a diagnostic nicety; older systems lack the call.
        using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
        if (auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
                GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")))) {
          set(GetCurrentThread(), s->name.c_str());
        }
        (*s->work)();
        return 0;
      },
      &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return std::unexpected(platform::last_system_error_text());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

std::size_t current_thread_stack_size() {
  ULONG_PTR low = 0, high = 0;
  // The limits enclose the whole reserved range, so the difference is the full stack size and not
  // the part in use.
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(L"C:\\Windows\\Temp") : p;
}

}  // namespace kivo::shell
