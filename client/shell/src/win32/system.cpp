#include "kivo/shell/system.hpp"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::shell {
namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string u = platform::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

}  // namespace

std::expected<void, std::string> open_with_system(std::string_view link) {
  const std::wstring target = wide(link);
  // ShellExecuteW reports success with a value above 32.
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) {
    return std::unexpected("the system could not open the link (error " + std::to_string(rc) + ")");
  }
  return {};
}

std::expected<void, std::string> launch_with_system(const LaunchCommand& command) {
  const std::wstring file = command.program.wstring();
  const std::wstring params = wide(windows_parameters(command.args));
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
  if (info.hProcess) CloseHandle(info.hProcess);
  return {};
}

std::expected<void, std::string> run_on_thread_with_stack(std::string_view name,
                                                          std::size_t stack_bytes,
                                                          const std::function<void()>& work) {
  struct Start {
    std::wstring name;
    const std::function<void()>* work;
  } start{wide(name), &work};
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
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(L"C:\\Windows\\Temp") : p;
}

}  // namespace kivo::shell
