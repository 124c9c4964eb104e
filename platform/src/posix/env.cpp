// Environment variables on POSIX: values are bytes; "not valid Unicode" means not valid UTF-8.
#include "kivo/platform/env.hpp"

#include <stdlib.h>

#include "kivo/platform/paths.hpp"

namespace kivo::platform {
namespace {

// A NUL would cut the name short at c_str(), so "A\0B" would reach the variable A; setenv itself
// refuses an empty name or one with '='.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

EnvValue get_env(std::string_view name) {
  if (!valid_name(name)) return {};
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return {};
  std::string_view bytes(value);
  if (!is_valid_utf8(bytes)) return {EnvValue::Kind::NotUnicode, {}};
  return {EnvValue::Kind::Set, std::string(bytes)};
}

std::optional<std::string> get_env_utf8(std::string_view name) {
  EnvValue value = get_env(name);
  // Unset and not valid UTF-8 look the same to the caller; a variable set to nothing still gives
  // an empty string.
  if (value.kind != EnvValue::Kind::Set) return std::nullopt;
  return std::move(value.value);
}

bool set_env(std::string_view name, std::string_view value) {
  // A value with a NUL inside would be stored only up to it.
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env(std::string_view name) {
  if (!valid_name(name)) return false;
  // Removing a variable that is not set succeeds too.
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace kivo::platform
