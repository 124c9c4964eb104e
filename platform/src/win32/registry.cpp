// Reading the registry through the Reg* functions, keys opened with KEY_READ.
#include "kivo/platform/registry.hpp"

#include <windows.h>

#include <cstring>
#include <vector>

#include "kivo/platform/files.hpp"
#include "wide.hpp"

namespace kivo::platform {
namespace {

using win32::narrow;
using win32::widen;

// Text of UTF-16 units up to the first NUL; unpaired surrogates become U+FFFD.
std::string text_until_nul(const wchar_t* units, std::size_t count) {
  std::size_t n = 0;
  while (n < count && units[n] != L'\0') ++n;
  return narrow(std::wstring_view(units, n));
}

class WinRegistryKey final : public RegistryKey {
 public:
  explicit WinRegistryKey(HKEY key) : key_(key) {}
  ~WinRegistryKey() override { RegCloseKey(key_); }

  RegistrySubkey subkey_at(std::uint32_t index) override {
    wchar_t name[512];
    DWORD length = 512;
    const LSTATUS status =
        RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return {RegistrySubkey::Kind::NoMoreItems, {}};
    if (status != ERROR_SUCCESS) return {RegistrySubkey::Kind::Failed, {}};
    return {RegistrySubkey::Kind::Name, narrow(std::wstring_view(name, length))};
  }

  std::unique_ptr<RegistryKey> open_subkey(std::string_view name) override {
    return open_key(key_, name);
  }

  std::optional<RegistryValue> value(std::string_view name) override {
    const std::wstring wide = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    RegistryValue v;
    v.size = size;
    switch (type) {
      case REG_SZ:
        v.type = RegistryType::String;
        break;
      case REG_EXPAND_SZ:
        v.type = RegistryType::ExpandString;
        break;
      case REG_DWORD:
        v.type = RegistryType::Dword;
        break;
      default:
        v.type = RegistryType::Other;
        return v;
    }
    if (size == 0) return v;
    // One unit more than the data, zeroed, so a value stored without its NUL still ends.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    if (RegQueryValueExW(key_, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &got) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (v.type == RegistryType::Dword) {
      if (size == sizeof(DWORD)) {
        DWORD number = 0;
        std::memcpy(&number, buffer.data(), sizeof number);
        v.dword = number;
      }
    } else {
      v.text = text_until_nul(buffer.data(), buffer.size());
    }
    return v;
  }

  static std::unique_ptr<RegistryKey> open_key(HKEY parent, std::string_view path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, widen(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return nullptr;
    }
    return std::make_unique<WinRegistryKey>(key);
  }

 private:
  HKEY key_;
};

HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

class WinRegistry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> open(RegistryRoot root, std::string_view path) override {
    return WinRegistryKey::open_key(root_key(root), path);
  }

  std::expected<std::optional<RegistryValue>, std::string> get_value(
      RegistryRoot root, std::string_view path, std::string_view name) override {
    const std::wstring key = widen(path), value = widen(name);
    constexpr DWORD kFlags = RRF_RT_ANY | RRF_NOEXPAND;
    // A value that grows between the size query and the read is asked again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD size = 0;
      LSTATUS status =
          RegGetValueW(root_key(root), key.c_str(), value.c_str(), kFlags, &type, nullptr, &size);
      if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
      if (status != ERROR_SUCCESS) return std::unexpected(system_error_text(status));
      // Zeroed and a unit longer than the data, so a string stored without its NUL still ends.
      std::vector<BYTE> data(size + sizeof(wchar_t), 0);
      DWORD got = size;
      status = RegGetValueW(root_key(root), key.c_str(), value.c_str(), kFlags, &type,
                            size ? data.data() : nullptr, &got);
      if (status == ERROR_MORE_DATA) continue;
      if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
      if (status != ERROR_SUCCESS) return std::unexpected(system_error_text(status));
      RegistryValue v;
      v.size = got;
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        v.type = type == REG_SZ ? RegistryType::String : RegistryType::ExpandString;
        v.text = text_until_nul(reinterpret_cast<const wchar_t*>(data.data()),
                                data.size() / sizeof(wchar_t));
      } else if (type == REG_DWORD && got == sizeof(DWORD)) {
        v.type = RegistryType::Dword;
        std::memcpy(&v.dword, data.data(), sizeof(DWORD));
      } else {
        v.type = type == REG_DWORD ? RegistryType::Dword : RegistryType::Other;
        v.bytes.assign(reinterpret_cast<const char*>(data.data()), got);
      }
      return v;
    }
    return std::unexpected(system_error_text(ERROR_MORE_DATA));
  }
};

}  // namespace

Registry& system_registry() {
  static WinRegistry registry;
  return registry;
}

}  // namespace kivo::platform
