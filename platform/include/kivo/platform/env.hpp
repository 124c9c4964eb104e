#pragma once
// Environment variables, telling "unset" from "set but not valid Unicode".
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

struct EnvValue {
  enum class Kind { Unset, NotUnicode, Set };
  Kind kind = Kind::Unset;
  std::string value;  // UTF-8, only with Kind::Set
};

EnvValue get_env(std::string_view name);
// The value when set and valid Unicode; none otherwise.
std::optional<std::string> get_env_utf8(std::string_view name);
// For tests and for child set-up; false when the system refused.
bool set_env(std::string_view name, std::string_view value);
bool unset_env(std::string_view name);

// The environment as an object, so operations can be handed a scripted one in tests.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual EnvValue get(std::string_view name) = 0;
};

// get_env on the process's own environment.
Environment& system_environment();

}  // namespace kivo::platform
