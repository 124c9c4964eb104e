#pragma once
// Strict JSON for both programs: generic values, record field tables, strict readers with exact
// error texts, and compact and pretty writers that never throw.
//
// Declaring an enumeration (values in their JSON order, texts exactly):
//
//   enum class TunnelMode { Full, Split };
//   template <> struct kivo::json::EnumTraits<TunnelMode> {
//     static constexpr std::array<std::string_view, 2> names{"full", "split"};
//   };
//
// Declaring a record (fields in declaration order; the kind follows from the member's type:
// std::optional<X> is optional, everything else required unless declared defaulted):
//
//   struct NodeSelection { SelectionMode mode; std::optional<std::string> nodeName; };
//   template <> struct kivo::json::RecordTraits<NodeSelection> {
//     static constexpr std::string_view name = "NodeSelection";
//     static constexpr auto fields = std::make_tuple(
//         kivo::json::field("mode", &NodeSelection::mode),
//         kivo::json::field("nodeName", &NodeSelection::nodeName));
//   };
//
//   kivo::json::defaulted("tunnelMode", &ClientCache::tunnelMode, TunnelMode::Full)
//   kivo::json::defaulted("splitTunnelRules", &ClientCache::splitTunnelRules)   // T{} by default
//
// Member types a field may have: std::string, bool, std::int64_t, an enumeration with EnumTraits,
// a record with RecordTraits, std::vector<T> of any of these, kivo::json::Value, std::optional<T>.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kivo::json {

// Generic value: objects keep their keys in ascending byte order at every depth.
using Value = nlohmann::json;

template <class E>
struct EnumTraits;  // static constexpr std::array<std::string_view, N> names;

template <class R>
struct RecordTraits;  // static constexpr std::string_view name; static constexpr auto fields;

template <class E>
std::string_view enum_name(E value);
template <class E>
std::optional<E> enum_from_name(std::string_view text);

// Reading. Errors are the exact texts of the strict reader; text and byte sources add
// " at line L column C".
template <class T>
std::expected<T, std::string> read_text(std::string_view text);
template <class T>
std::expected<T, std::string> read_bytes(std::string_view bytes);
template <class T>
std::expected<T, std::string> read_value(const Value& value);

// A whole text as a generic value, by the same strict rules (trailing characters, nesting limit).
std::expected<Value, std::string> parse_value(std::string_view text);

// Writing. Never throws: invalid UTF-8 in a text is written with U+FFFD in its place.
template <class T>
std::string write_compact(const T& record);
template <class T>
std::string write_pretty(const T& record);
template <class T>
Value to_value(const T& record);
std::string dump_compact(const Value& value);
std::string dump_pretty(const Value& value);  // two-space indent, no final line break

}  // namespace kivo::json

#include "kivo/json/detail/fields.hpp"  // field(), defaulted() and the template bodies
