#include "kivo/platform/threads.hpp"

#include <windows.h>

#include <memory>

#include "kivo/platform/files.hpp"

namespace kivo::platform {

namespace {

DWORD WINAPI run_work(void* argument) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
  try {
    (*work)();
  } catch (...) {
    // Work that escapes with an exception ends here rather than the process.
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> start_detached(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  HANDLE thread = CreateThread(nullptr, 0, run_work, owned.get(), 0, nullptr);
  if (!thread) return std::unexpected(last_system_error_text());
  owned.release();  // the thread owns it now
  CloseHandle(thread);
  return {};
}

}  // namespace kivo::platform
