/*
 * Decodes the same bytes as five different types and, for each type that accepts them, checks that
 * the result survives being written and read again. read_and_write_back runs round_trip per type
 * and reports the first problem as text. round_trip goes through compact text, pretty text and the
 * generic value form, comparing each result with the first decode by way of same, which picks a
 * comparison by type. Rejected input is no problem in itself: check_failure then looks only at the
 * error's text and position. The traits between the two namespace blocks describe the enums and
 * records to the codec and also drive the record comparison.
 */
#include "fuzz_entry.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo/json/detail/codec.hpp"

namespace kivo::json::fuzz {

enum class Color { Red, Green, Blue, Black };
enum class Side { Left, Right };

// The initializer of weight is 0 while its field entry below defaults to 7, so the value tells
// which of the two a Leaf received.
struct Leaf {
  Color color{};
  std::optional<std::string> label;
  std::int64_t weight = 0;
};

// Mixes plain, optional, nested, list and generic members so that one input can reach many codec
// paths. The side member starts as Left but its field default is Right, again to keep the two
// apart.
struct Tree {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  Color color{};
  std::optional<Color> accent;
  Side side = Side::Left;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::string>> tags;
  Value any;
  std::optional<Value> extra;
  std::vector<std::int64_t> numbers;
};

// Every kind once, no defaults: the array form must be complete.
struct Flat {
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  Side side{};
};

}  // namespace kivo::json::fuzz

// A specialization has to stand in a namespace enclosing the template's own, so the fuzz namespace
// is closed first. It must also come before the first use, which is in round_trip below.
template <>
struct kivo::json::EnumTraits<kivo::json::fuzz::Color> {
  // Names stand in enumerator order: "blue" is at index 2, the value of Color::Blue. A new
  // enumerator needs its name at the same place.
  static constexpr std::array<std::string_view, 4> names{"red", "green", "blue", "black"};
};
template <>
struct kivo::json::EnumTraits<kivo::json::fuzz::Side> {
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};
template <>
struct kivo::json::RecordTraits<kivo::json::fuzz::Leaf> {
  using T = kivo::json::fuzz::Leaf;
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("color", &T::color), kivo::json::field("label", &T::label),
                      kivo::json::defaulted("weight", &T::weight, 7));
};
template <>
struct kivo::json::RecordTraits<kivo::json::fuzz::Tree> {
  using T = kivo::json::fuzz::Tree;
  static constexpr std::string_view name = "Tree";
  // Same compares records through this list, so a member left out of it would never be checked
  // after a round trip.
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("name", &T::name), kivo::json::defaulted("flag", &T::flag),
      kivo::json::field("count", &T::count), kivo::json::field("color", &T::color),
      kivo::json::field("accent", &T::accent),
      kivo::json::defaulted("side", &T::side, kivo::json::fuzz::Side::Right),
      kivo::json::field("leaf", &T::leaf), kivo::json::defaulted("leaves", &T::leaves),
      kivo::json::field("tags", &T::tags), kivo::json::field("any", &T::any),
      kivo::json::field("extra", &T::extra), kivo::json::defaulted("numbers", &T::numbers));
};
template <>
struct kivo::json::RecordTraits<kivo::json::fuzz::Flat> {
  using T = kivo::json::fuzz::Flat;
  static constexpr std::string_view name = "Flat";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("text", &T::text), kivo::json::field("flag", &T::flag),
                      kivo::json::field("number", &T::number), kivo::json::field("side", &T::side));
};

namespace kivo::json::fuzz {
namespace {

// Doubles may move by an ulp on a round trip (the reader scales by powers of ten rather than
// rounding exactly), so they compare with a small tolerance.
bool same_double(double a, double b) {
  // Needed for equal infinities, whose difference is NaN and would fail the test below. It also
  // makes 0.0 and -0.0 the same.
  if (a == b) return true;
  // The tolerance grows with the larger magnitude: around 1000 it is about 8.9e-13.
  return std::fabs(a - b) <=
         4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
}

// Walks arrays and objects itself because == on a whole container would compare the doubles inside
// exactly. A float matches only another float, so an integer 1 that comes back as 1.0 counts as a
// change.
bool same_value(const Value& a, const Value& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           same_double(a.get<double>(), b.get<double>());
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal here, so ib cannot run past its end. Members are paired by position,
    // which means a changed key order is a difference too.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

// Declared ahead because the optional, vector and record cases below call it for their parts,
// while its definition needs Same.
template <class T>
bool same(const T& a, const T& b);

// A class template, since function templates cannot be partially specialized. This general case
// serves types whose own == is exact enough, such as strings, integers and enums.
template <class T>
struct Same {
  static bool eq(const T& a, const T& b) { return a == b; }
};
template <>
struct Same<Value> {
  static bool eq(const Value& a, const Value& b) { return same_value(a, b); }
};
template <class T>
struct Same<std::optional<T>> {
  static bool eq(const std::optional<T>& a, const std::optional<T>& b) {
    // Once has_value agrees, an empty a means both are empty, so neither is dereferenced.
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  }
};
template <class T>
struct Same<std::vector<T>> {
  static bool eq(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
};
template <detail::Record R>
struct Same<R> {
  static bool eq(const R& a, const R& b) {
    // Each field descriptor holds a member pointer that is applied to both records; the fold stops
    // at the first difference.
    return std::apply([&](const auto&... f) { return (same(a.*(f.member), b.*(f.member)) && ...); },
                      RecordTraits<R>::fields);
  }
};

template <class T>
bool same(const T& a, const T& b) {
  return Same<T>::eq(a, b);
}

// A failure must carry a text and, when positioned, a position inside the input.
std::string check_failure(const detail::Failure& f, std::string_view input) {
  if (f.message.empty()) return "empty error text";
  if (f.line == 0) return "";
  std::size_t lines = 1;
  std::size_t last_line_start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++lines;
      last_line_start = i + 1;
    }
  }
  if (f.line > lines) return "error line past the input: " + detail::format_failure(f);
  if (f.line == lines && f.column > input.size() - last_line_start) {
    return "error column past the input: " + detail::format_failure(f);
  }
  return "";
}

// Returns an empty text on success and also when the input is refused with a well-formed error.
// After a successful first decode, any later refusal is a problem, because the codec must read
// what it wrote.
template <class T>
std::string round_trip(std::string_view input, const char* what) {
  T first;
  try {
    first = detail::decode_text<T>(input);
  } catch (const detail::Failure& f) {
    return check_failure(f, input);
  }
  for (const bool pretty : {false, true}) {
    const std::string text = detail::encode(first, pretty);
    try {
      const T again = detail::decode_text<T>(text);
      if (!same(first, again)) return std::string(what) + ": written form reads back different";
    } catch (const detail::Failure& f) {
      return std::string(what) + ": written form does not read: " + detail::format_failure(f) +
             " in " + text;
    }
  }
  try {
    // Skips the text form entirely, so a fault in the value conversion shows up separately from
    // one in the writer or parser.
    const T from_value = detail::decode_value<T>(detail::encode_value(first));
    if (!same(first, from_value)) return std::string(what) + ": value form reads back different";
  } catch (const detail::Failure& f) {
    return std::string(what) + ": value form does not read: " + detail::format_failure(f);
  }
  return "";
}

}  // namespace

std::string read_and_write_back(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The braced list is evaluated in full, left to right, before the loop starts: all five types
  // are tried even when the first already has a problem.
  for (std::string problem :
       {round_trip<Value>(input, "value"), round_trip<Tree>(input, "Tree"),
        round_trip<Flat>(input, "Flat"), round_trip<std::vector<Leaf>>(input, "list of Leaf"),
        round_trip<std::optional<Color>>(input, "optional Color")}) {
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace kivo::json::fuzz
