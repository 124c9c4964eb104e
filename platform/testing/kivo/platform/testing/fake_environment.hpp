/*
 * Answers variable look-ups from a map that the test fills, including variables whose value is not
 * valid Unicode.
 */
#pragma once
// A scripted environment for unit tests: only the variables set here exist.
#include <map>
#include <string>

#include "kivo/platform/env.hpp"

namespace kivo::platform::testing {

class FakeEnvironment final : public Environment {
 public:
  EnvValue get(std::string_view name) override {
    // Names are matched exactly, with case: a variable set as "Path" is not found as "PATH".
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return {};
    return it->second;
  }
  void set(std::string name, std::string value) {
    values_[std::move(name)] = {EnvValue::Kind::Set, std::move(value)};
  }
  void set_not_unicode(std::string name) {
    // The kind alone tells the caller; the text stays empty.
    values_[std::move(name)] = {EnvValue::Kind::NotUnicode, {}};
  }
  void unset(const std::string& name) { values_.erase(name); }

 private:
  std::map<std::string, EnvValue> values_;
};

}  // namespace kivo::platform::testing
