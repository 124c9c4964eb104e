/*
 * Converts text between UTF-8 and the wide strings of the Windows API, and closes kernel handles
 * when their owner goes out of scope.
 */
#pragma once
// UTF-8 <-> wide text for the W functions, and a closing handle owner.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "kivo/platform/paths.hpp"

namespace kivo::platform::win32 {

inline std::wstring widen(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied as it is and surrogate pairs stay
  // intact.
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view wide) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  // Windows calls report failure as either null or INVALID_HANDLE_VALUE, depending on the
  // function, so both count as no handle.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  // The caller must close the returned handle; the destructor then finds null and does nothing.
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kivo::platform::win32
