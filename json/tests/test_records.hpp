/*
 * Declares two enumerations and two records and describes them to the library through `EnumTraits`
 * and `RecordTraits`. The enumeration traits give the JSON names, the record traits the keys,
 * members and defaults. The specializations stand outside `testing`, since they must be in a
 * namespace enclosing the templates, and ahead of the code that uses them.
 */
#pragma once
// Small records covering every field kind, shared by the reader and writer tests.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo/json/json.hpp"

namespace kivo::json::testing {

enum class Mode { Full, Split };
enum class Kind { Alpha, Beta, Gamma };

struct Pick {
  Mode mode{};
  std::optional<std::string> name;
  friend bool operator==(const Pick&, const Pick&) = default;
};

struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int64_t count = 0;
  bool enabled = false;
  // A fresh `Sample` holds `Full`, but a read without `mode` gives `Split` from the traits, so a
  // test can tell which default was used.
  Mode mode = Mode::Full;
  std::vector<Pick> picks;
  std::optional<Value> config;
  Kind kind{};
  std::optional<Kind> extra;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace kivo::json::testing

template <>
struct kivo::json::EnumTraits<kivo::json::testing::Mode> {
  static constexpr std::array<std::string_view, 2> names{"full", "split"};
};
template <>
struct kivo::json::EnumTraits<kivo::json::testing::Kind> {
  static constexpr std::array<std::string_view, 3> names{"Alpha", "Beta", "Gamma"};
};
template <>
struct kivo::json::RecordTraits<kivo::json::testing::Pick> {
  using T = kivo::json::testing::Pick;
  static constexpr std::string_view name = "Pick";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("mode", &T::mode), kivo::json::field("name", &T::name));
};
template <>
struct kivo::json::RecordTraits<kivo::json::testing::Sample> {
  using T = kivo::json::testing::Sample;
  static constexpr std::string_view name = "Sample";
  // This order is that of the written keys and of the array form, and it decides which missing
  // field is named first.
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("id", &T::id), kivo::json::field("note", &T::note),
      kivo::json::field("count", &T::count), kivo::json::defaulted("enabled", &T::enabled),
      kivo::json::defaulted("mode", &T::mode, kivo::json::testing::Mode::Split),
      kivo::json::field("picks", &T::picks), kivo::json::field("config", &T::config),
      kivo::json::field("kind", &T::kind), kivo::json::field("extra", &T::extra));
};
