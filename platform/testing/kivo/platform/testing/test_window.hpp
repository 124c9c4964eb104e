#pragma once
// A top-level window of the test's own (Win32 only), shown or hidden, destroyed with the object.
#ifdef _WIN32
#include <windows.h>

namespace kivo::platform::testing {

class TestWindow {
 public:
  TestWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KivoTestWindow";
    RegisterClassW(&wc);  // fails harmlessly when a second window registers it again
    window_ = CreateWindowExW(0, wc.lpszClassName, L"Kivo test window", WS_OVERLAPPEDWINDOW, 0, 0,
                              200, 100, nullptr, nullptr, wc.hInstance, nullptr);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() {
    if (window_) DestroyWindow(window_);
  }
  bool created() const { return window_ != nullptr; }
  void show() { ShowWindow(window_, SW_SHOW); }

 private:
  HWND window_ = nullptr;
};

}  // namespace kivo::platform::testing
#endif
