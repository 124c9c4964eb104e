// Visible top-level windows (EnumWindows) and the programs of their processes.
#include "kivo/platform/visible_windows.hpp"

#include <windows.h>

#include <vector>

#include "wide.hpp"

namespace kivo::platform {
namespace {

// EnumWindows calls this once per top-level window, before it returns, so `param` can carry the
// address of the caller's local vector. One id is added per visible window: a process with three
// of them appears three times.
BOOL CALLBACK collect_visible(HWND window, LPARAM param) {
  auto& ids = *reinterpret_cast<std::vector<std::uint32_t>*>(param);
  if (IsWindowVisible(window)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    ids.push_back(pid);
  }
  return TRUE;  // always on to the next window
}

class DesktopWindows final : public WindowList {
 public:
  std::expected<std::vector<std::uint32_t>, std::string> visible_window_process_ids() override {
    std::vector<std::uint32_t> ids;
    // The callback never stops the enumeration, so a zero result here means EnumWindows itself
    // failed.
    if (!EnumWindows(collect_visible, reinterpret_cast<LPARAM>(&ids))) {
      return std::unexpected("EnumWindows failed: Windows error " + std::to_string(GetLastError()));
    }
    return ids;
  }

  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    // The limited right is enough for the image name query, and Windows grants it for more
    // processes than the full query right.
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return std::nullopt;
    // On success `size` has changed from the buffer's capacity to the characters written, without
    // the terminating null, so this cuts off the unused tail.
    buffer.resize(size);
    return win32::narrow(buffer);
  }
};

}  // namespace

WindowList& system_window_list() {
  static DesktopWindows windows;
  return windows;
}

}  // namespace kivo::platform
