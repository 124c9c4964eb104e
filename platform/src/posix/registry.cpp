// The registry on POSIX: a JSON fixture of keys and values (see registry.hpp).
#include "kivo/platform/registry.hpp"

#include <vector>

#include "fixture.hpp"

namespace kivo::platform {
namespace {

// Serves registry lookups from a JSON object whose member names are full key paths and whose
// members hold the values. Opening a key puts the root's short name before the split path and
// succeeds when some fixture path equals it or lies below it. The opened key gathers its values
// and direct subkey names once, in its constructor, and keeps its own copy of the fixture, from
// which deeper keys are opened in the same way.
std::string root_prefix(RegistryRoot root) {
  return root == RegistryRoot::CurrentUser ? "HKCU" : "HKLM";
}

// "HKLM\\A\\B": the root name and the components, empty ones dropped.
std::vector<std::string> split_key(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has no specified content, so it is emptied before the next component.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// Compares whole components, ignoring ASCII case: HKLM\AB is not under HKLM\A, but hklm\a\b is.
bool starts_with_key(const std::vector<std::string>& key, const std::vector<std::string>& prefix) {
  if (key.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!ascii_iequals(key[i], prefix[i])) return false;
  }
  return true;
}

std::uint32_t utf16_size(std::string_view text) {
  // Size in bytes with the terminating null: "abc" gives (3 + 1) * 2 = 8.
  return static_cast<std::uint32_t>((utf8_to_utf16(text).size() + 1) * 2);
}

std::optional<RegistryValue> value_of(const nlohmann::json& data) {
  RegistryValue v;
  if (data.is_string()) {
    v.type = RegistryType::String;
    v.text = data.get<std::string>();
    v.size = utf16_size(v.text);
    return v;
  }
  if (data.is_number_unsigned()) {
    v.type = RegistryType::Dword;
    v.dword = data.get<std::uint32_t>();
    v.size = 4;
    return v;
  }
  // Negative numbers, fractions, booleans, arrays and null end here and read as if the value were
  // absent.
  if (!data.is_object()) return std::nullopt;
  const std::string type = data.value("type", std::string());
  // The conditional yields a temporary copy, which the reference keeps alive until the function
  // returns.
  const auto& payload = data.contains("data") ? data["data"] : nlohmann::json();
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    v.type = type == "REG_SZ" ? RegistryType::String : RegistryType::ExpandString;
    v.text = payload.is_string() ? payload.get<std::string>() : std::string();
    v.size = utf16_size(v.text);
  } else if (type == "REG_DWORD") {
    v.type = RegistryType::Dword;
    v.dword = payload.is_number_unsigned() ? payload.get<std::uint32_t>() : 0;
    v.size = 4;
  } else {
    v.type = RegistryType::Other;
    if (payload.is_string()) v.bytes = payload.get<std::string>();
    v.size = static_cast<std::uint32_t>(v.bytes.size());
  }
  // A stated size replaces the computed one, so a fixture can report a size that differs from its
  // data.
  if (data.contains("size") && data["size"].is_number_unsigned()) {
    v.size = data["size"].get<std::uint32_t>();
  }
  return v;
}

class FixtureKey final : public RegistryKey {
 public:
  FixtureKey(nlohmann::json fixture, std::vector<std::string> path)
      : fixture_(std::move(fixture)), path_(std::move(path)) {
    for (const auto& [name, values] : fixture_.items()) {
      auto key = split_key(name);
      if (!starts_with_key(key, path_)) continue;
      if (key.size() == path_.size()) {
        // Paths that differ only in case name the same key; the last one holding an object
        // replaces the earlier values, without merging.
        if (values.is_object()) values_ = values;
        continue;
      }
      // The key is longer than the path here, so the index is valid: under HKLM\A, the entry
      // HKLM\A\B\C yields B, even with no entry for HKLM\A\B itself.
      const std::string& next = key[path_.size()];
      bool seen = false;
      for (const auto& s : subkeys_) seen = seen || ascii_iequals(s, next);
      if (!seen) subkeys_.push_back(next);
    }
  }

  RegistrySubkey subkey_at(std::uint32_t index) override {
    if (index >= subkeys_.size()) return {RegistrySubkey::Kind::NoMoreItems, {}};
    return {RegistrySubkey::Kind::Name, subkeys_[index]};
  }

  std::unique_ptr<RegistryKey> open_subkey(std::string_view name) override {
    auto path = path_;
    // The name may span several levels, and an empty one reopens this same key.
    for (auto& part : split_key(name)) path.push_back(std::move(part));
    return open_in(fixture_, std::move(path));
  }

  std::optional<RegistryValue> value(std::string_view name) override {
    for (const auto& [key, data] : values_.items()) {
      if (ascii_iequals(key, name)) return value_of(data);
    }
    return std::nullopt;
  }

  static std::unique_ptr<RegistryKey> open_in(const nlohmann::json& fixture,
                                              std::vector<std::string> path) {
    if (!fixture.is_object()) return nullptr;
    for (const auto& [name, values] : fixture.items()) {
      // A parent needs no entry of its own: a longer path below it is enough to open it, with no
      // values.
      if (starts_with_key(split_key(name), path)) {
        return std::make_unique<FixtureKey>(fixture, std::move(path));
      }
    }
    return nullptr;
  }

 private:
  nlohmann::json fixture_;
  std::vector<std::string> path_;
  // Stays an empty object for a key known only through its descendants, so value lookups find
  // nothing.
  nlohmann::json values_ = nlohmann::json::object();
  std::vector<std::string> subkeys_;
};

class FixtureRegistry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> open(RegistryRoot root, std::string_view path) override {
    auto parts = split_key(path);
    parts.insert(parts.begin(), root_prefix(root));
    return FixtureKey::open_in(posix::read_fixture("KIVO_REGISTRY_FIXTURE"), std::move(parts));
  }
};

}  // namespace

Registry& system_registry() {
  static FixtureRegistry registry;
  return registry;
}

}  // namespace kivo::platform
