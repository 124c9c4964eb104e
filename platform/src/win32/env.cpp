// Environment variables on Win32: values are UTF-16; an unpaired surrogate is "not valid Unicode".
#include "kivo/platform/env.hpp"

#include <windows.h>

#include <vector>

#include "wide.hpp"

namespace kivo::platform {
namespace {

// "=" separates name from value in the environment, and a zero character would cut the name short
// in the C-style calls below.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A high surrogate must be followed at once by a low one: D83D DE00 passes, while D83D at the end
// or DE00 alone fails.
bool valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

EnvValue get_env(std::string_view name) {
  if (!valid_name(name)) return {};
  const std::wstring wide_name = win32::widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // Cleared first because a successful read of an empty value does not set it, and a stale code
    // would look like a failure.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // An empty value also gives 0, but leaves the last error alone.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
      if (GetLastError() != ERROR_SUCCESS) return {};
      return {EnvValue::Kind::Set, {}};
    }
    // On success n leaves out the terminator. A value of 300 characters first returns 301, the
    // buffer grows to 302, and the second call returns 300. The loop also covers a value that
    // grows between calls.
    if (n < buffer.size()) {
      std::wstring_view value(buffer.data(), n);
      if (!valid_utf16(value)) return {EnvValue::Kind::NotUnicode, {}};
      return {EnvValue::Kind::Set, win32::narrow(value)};
    }
    buffer.resize(n + 1);  // n is the size needed, terminator included
  }
}

// Unset and not valid Unicode both become nullopt; callers that must tell them apart use get_env.
std::optional<std::string> get_env_utf8(std::string_view name) {
  EnvValue value = get_env(name);
  if (value.kind != EnvValue::Kind::Set) return std::nullopt;
  return std::move(value.value);
}

bool set_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  return SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str()) != 0;
}

bool unset_env(std::string_view name) {
  if (!valid_name(name)) return false;
  // A null value removes the variable, whereas an empty string would set it to empty.
  return SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr) != 0;
}

}  // namespace kivo::platform
