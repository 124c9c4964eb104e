#pragma once
// The JSON fixtures that stand in for Windows-only sources on POSIX (registry, windows): the file
// named by an environment variable, read afresh at every call so a test can change it in between.
#include <nlohmann/json.hpp>

#include <string_view>

#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::platform::posix {

// The fixture's value; null when the variable is unset or the file cannot be read or parsed.
inline nlohmann::json read_fixture(std::string_view variable) {
  auto name = get_env_utf8(variable);
  if (!name || name->empty()) return nullptr;
  auto text = read_file(path_from_utf8(*name));
  if (!text) return nullptr;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

}  // namespace kivo::platform::posix
