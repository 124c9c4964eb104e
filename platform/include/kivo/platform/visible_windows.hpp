#pragma once
// The visible top-level windows of the desktop, the processes behind them and their programs.
// POSIX stand-in: a JSON fixture named by KIVO_WINDOWS_FIXTURE, read afresh at every call; unset
// (or unreadable), there are no windows. The fixture is
//   {"fail": false, "windows": [{"pid": 42, "visible": true, "image": "C:\\Apps\\tool.exe"}]}
// where "fail" makes the enumeration fail, "visible" defaults to true and a window without "image"
// belongs to a process that cannot be looked at.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The process id of each visible top-level window, in the system's enumeration order (one entry
  // per window, so ids repeat; an id may be 0). Error: the enumeration itself failed.
  virtual std::expected<std::vector<std::uint32_t>, std::string> visible_window_process_ids() = 0;
  // The full path of a process's program, UTF-8 (Win32 path form); none when the process cannot be
  // opened or asked.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
};

WindowList& system_window_list();

}  // namespace kivo::platform
