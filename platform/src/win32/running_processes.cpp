// The running processes from a Toolhelp snapshot, each program path asked of the process itself.
#include "kivo/platform/running_processes.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <optional>

#include "wide.hpp"

namespace kivo::platform {
namespace {

// Gives nullopt when the process cannot be opened or its path cannot be read, for instance because
// it ended after the snapshot; the caller then leaves it out.
std::optional<std::string> image_path(DWORD pid) {
  win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  std::wstring buffer(32768, L'\0');
  // Counted in characters: it goes in as the capacity and comes back as the length without the
  // terminator, to which the buffer is then cut.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size) || size == 0) {
    return std::nullopt;
  }
  buffer.resize(size);
  return win32::narrow(buffer);
}

class ToolhelpProcesses final : public ProcessList {
 public:
  std::expected<std::vector<ProcessImage>, std::string> running_processes() override {
    win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
      return std::unexpected("CreateToolhelp32Snapshot failed: Windows error " +
                             std::to_string(GetLastError()));
    }
    std::vector<ProcessImage> out;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) {
      const DWORD error = GetLastError();
      // A snapshot without entries is an empty list, not an error.
      if (error == ERROR_NO_MORE_FILES) return out;
      return std::unexpected("Process32FirstW failed: Windows error " + std::to_string(error));
    }
    // A continue here jumps to the loop condition, so Process32NextW still moves on past a skipped
    // entry.
    do {
      // The idle and system processes have no program of their own.
      if (entry.th32ProcessID == 0) continue;
      auto path = image_path(entry.th32ProcessID);
      if (!path) continue;
      // Forces a terminator so that narrow cannot read past the array.
      entry.szExeFile[MAX_PATH - 1] = L'\0';
      out.push_back({entry.th32ProcessID, win32::narrow(entry.szExeFile), std::move(*path)});
    } while (Process32NextW(snapshot.get(), &entry));
    return out;
  }
};

}  // namespace

ProcessList& system_process_list() {
  static ToolhelpProcesses processes;
  return processes;
}

}  // namespace kivo::platform
