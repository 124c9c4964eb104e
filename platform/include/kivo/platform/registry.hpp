#pragma once
// Reading the Windows registry: keys opened for reading, their subkeys by index and their values
// with type and size as the system reports them; or one value read in a single call.
// POSIX stand-in: a JSON fixture named by KIVO_REGISTRY_FIXTURE, read afresh at every open; unset
// (or unreadable), the registry is empty. The fixture is one object whose keys are full key paths
// ("HKLM\\SOFTWARE\\...", "HKCU\\..."; compared without regard to ASCII case) and whose values are
// objects of value name to data: a string is a REG_SZ, a number a REG_DWORD, and an object
// {"type": "REG_EXPAND_SZ" | "REG_SZ" | "REG_DWORD" | "REG_BINARY", "data": ..., "size": N} says
// exactly what to report. The unnamed (default) value has the name "". A key exists when it is
// named or lies above a named key; its subkeys are the next components of the named keys below it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

enum class RegistryType { String, ExpandString, Dword, Other };

struct RegistryValue {
  RegistryType type = RegistryType::Other;
  // The data's size in bytes as the system reports it (for strings: with the terminating NUL).
  std::uint32_t size = 0;
  // String and ExpandString: the text up to the first NUL unit, decoded from UTF-16 with unpaired
  // surrogates as U+FFFD; never expanded.
  std::string text;
  // Dword with a size of 4: the number.
  std::uint32_t dword = 0;
  // Registry::get_value only: the raw data of every other type (and of a Dword of another size).
  std::string bytes;
};

struct RegistrySubkey {
  enum class Kind { Name, NoMoreItems, Failed };
  Kind kind = Kind::Failed;
  std::string name;  // Name only
};

// An open key (KEY_READ); closed by the destructor.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The subkey at `index` (RegEnumKeyExW with a name buffer of 512 UTF-16 units).
  virtual RegistrySubkey subkey_at(std::uint32_t index) = 0;
  // A subkey opened for reading; none when it cannot be opened.
  virtual std::unique_ptr<RegistryKey> open_subkey(std::string_view name) = 0;
  // A value ("" is the default value); none when it cannot be read.
  virtual std::optional<RegistryValue> value(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // A key under a root, opened for reading; none when it cannot be opened.
  virtual std::unique_ptr<RegistryKey> open(RegistryRoot root, std::string_view path) = 0;
  // One value of a key in one call (Windows: RegGetValueW; REG_EXPAND_SZ is not expanded). None
  // when the key or the value does not exist; error: it is there but cannot be read (the system's
  // error text). The default reads through open() and RegistryKey::value().
  virtual std::expected<std::optional<RegistryValue>, std::string> get_value(
      RegistryRoot root, std::string_view path, std::string_view name) {
    auto key = open(root, path);
    if (!key) return std::nullopt;
    return key->value(name);
  }
};

Registry& system_registry();

}  // namespace kivo::platform
