/*
 * Holds a tree of keys in one flat map, indexed by the lower-cased full path, so look-ups ignore
 * case while the subkey lists keep the spelling the test gave. Tests build the tree through key()
 * and the setters; tested code reads it through open(), get_value() and the key objects they lead
 * to. Those objects hold only a path and a reference to the registry, so they see later changes
 * and must not outlive it.
 */
#pragma once
// An in-memory registry for unit tests: keys by full path ("HKLM\\SOFTWARE\\..."), values with the
// type and size a test chooses, and subkey indexes that can be made to fail.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/registry.hpp"

namespace kivo::platform::testing {

class FakeRegistry final : public Registry {
 public:
  struct Key {
    std::vector<std::string> subkeys;  // in enumeration order
    std::map<std::string, RegistryValue> values;
    std::set<std::uint32_t> failing_indexes;  // subkey_at fails there
    // The key stays in its parent's list, but opening it gives null.
    bool unopenable = false;
    std::map<std::string, std::string> read_errors;  // get_value of these names fails so
  };

  // The key (created with its parents, which list it as a subkey).
  Key& key(const std::string& path) {
    const std::string folded = ascii_lower(path);
    auto it = keys_.find(folded);
    // Returning early for a known key keeps its parent from listing it twice.
    if (it != keys_.end()) return it->second;
    const auto slash = path.rfind('\\');
    if (slash != std::string::npos) {
      // Parents are made first, by recursion: for "HKLM\\SOFTWARE\\Kivo" the root is created, then
      // SOFTWARE is listed under it, then Kivo under SOFTWARE. The map keeps references valid
      // across insertions, so a Key& obtained earlier can still be used.
      key(path.substr(0, slash)).subkeys.push_back(path.substr(slash + 1));
    }
    return keys_[folded];
  }
  void set_string(const std::string& path, const std::string& name, const std::string& text,
                  RegistryType type = RegistryType::String) {
    RegistryValue v;
    v.type = type;
    v.text = text;
    // The size is in bytes of UTF-16 with the terminating null: "abc" gives (3 + 1) * 2 = 8, and
    // empty text gives 2.
    v.size = static_cast<std::uint32_t>((utf8_to_utf16(text).size() + 1) * 2);
    key(path).values[name] = v;
  }
  void set_dword(const std::string& path, const std::string& name, std::uint32_t number,
                 std::uint32_t size = 4) {
    RegistryValue v;
    v.type = RegistryType::Dword;
    // With a size other than 4 the number is stored as 0, while the odd size is kept for the
    // reader to notice.
    v.dword = size == 4 ? number : 0;
    v.size = size;
    key(path).values[name] = v;
  }
  void set_value(const std::string& path, const std::string& name, RegistryValue value) {
    key(path).values[name] = std::move(value);
  }

  std::unique_ptr<RegistryKey> open(RegistryRoot root, std::string_view path) override {
    return open_path((root == RegistryRoot::CurrentUser ? "HKCU\\" : "HKLM\\") + std::string(path));
  }

  std::expected<std::optional<RegistryValue>, std::string> get_value(
      RegistryRoot root, std::string_view path, std::string_view name) override {
    const std::string full =
        (root == RegistryRoot::CurrentUser ? "HKCU\\" : "HKLM\\") + std::string(path);
    // Scripted errors come before the normal read, so they are returned even for a key marked
    // unopenable, and nothing is added to `opened`.
    if (auto it = keys_.find(ascii_lower(full)); it != keys_.end()) {
      for (const auto& [n, error] : it->second.read_errors) {
        if (ascii_iequals(n, name)) return std::unexpected(error);
      }
    }
    return Registry::get_value(root, path, name);
  }

  // Every path that was opened, in order.
  std::vector<std::string> opened;

 private:
  class FakeKey final : public RegistryKey {
   public:
    FakeKey(FakeRegistry& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    RegistrySubkey subkey_at(std::uint32_t index) override {
      const Key& k = owner_.keys_.at(ascii_lower(path_));
      // Checked before the end of the list, so an index past the last subkey can fail too: with
      // two subkeys and 2 marked as failing, index 2 answers Failed, not NoMoreItems.
      if (k.failing_indexes.count(index)) return {RegistrySubkey::Kind::Failed, {}};
      if (index >= k.subkeys.size()) return {RegistrySubkey::Kind::NoMoreItems, {}};
      return {RegistrySubkey::Kind::Name, k.subkeys[index]};
    }
    std::unique_ptr<RegistryKey> open_subkey(std::string_view name) override {
      return owner_.open_path(path_ + "\\" + std::string(name));
    }
    std::optional<RegistryValue> value(std::string_view name) override {
      const Key& k = owner_.keys_.at(ascii_lower(path_));
      for (const auto& [n, v] : k.values) {
        if (ascii_iequals(n, name)) return v;
      }
      return std::nullopt;
    }

   private:
    FakeRegistry& owner_;
    std::string path_;
  };

  std::unique_ptr<RegistryKey> open_path(const std::string& path) {
    // Recorded before the look-up, so attempts on missing or unopenable keys are listed as well,
    // in the caller's spelling.
    opened.push_back(path);
    auto it = keys_.find(ascii_lower(path));
    if (it == keys_.end() || it->second.unopenable) return nullptr;
    return std::make_unique<FakeKey>(*this, path);
  }

  std::map<std::string, Key> keys_;
};

}  // namespace kivo::platform::testing
