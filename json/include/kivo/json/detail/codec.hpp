/*
 * Converts between C++ values and JSON through one static Codec per kind of type, picked at
 * compile time by specialization or concept. A codec fills a value from the text Reader or from a
 * generic Value, and sends it out to a Writer or as a new Value; the container and record codecs
 * recurse into the codecs of their parts. Records and enumerations are driven by the trait tables,
 * whose order fixes the order of written keys, the positions in a record's array form and the
 * numbers of the enumerators. The decode and encode templates at the end start the recursion, and
 * a Failure thrown at any depth unwinds through them, so a half-filled result is never returned.
 */
#pragma once
// Field tables and the per-kind readers and writers behind the public API. Usable without
// <expected>: everything here reports errors by throwing detail::Failure.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivo/json/detail/reader.hpp"
#include "kivo/json/detail/writer.hpp"

namespace kivo::json {

template <class E>
struct EnumTraits;
template <class R>
struct RecordTraits;

namespace detail {

// Stands in for the type of a default that was not given, so make_default can tell the two cases
// apart at compile time.
struct NoDefault {};

template <class R, class M>
struct Field {
  // The view does not own its text, so the key must outlive the table, as a string literal does.
  std::string_view key;
  M R::*member;
};

template <class R, class M, class D>
struct DefaultedField {
  std::string_view key;
  M R::*member;
  // Kept in the type it was passed in, not as M: a default for a std::string member may be a
  // literal, held as a const char* in a constexpr table and turned into a string only by
  // make_default.
  D value;

  // Builds a fresh M on each call. The branch must be if constexpr, because M(value) would not
  // compile for a NoDefault value and an ordinary M.
  M make_default() const {
    if constexpr (std::is_same_v<D, NoDefault>) {
      return M{};
    } else {
      return M(value);
    }
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Recovers the member type from either kind of table entry. The primary template has no body, so
// anything else in a record's fields tuple stops the build.
template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<Field<R, M>> {
  using type = M;
};
template <class R, class M, class D>
struct FieldMember<DefaultedField<R, M, D>> {
  using type = M;
};

template <class F>
struct IsDefaulted : std::false_type {};
template <class R, class M, class D>
struct IsDefaulted<DefaultedField<R, M, D>> : std::true_type {};

}  // namespace detail

// A field read by its member's kind: std::optional members are optional, others required.
template <class R, class M>
constexpr detail::Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// A field that takes a default when its key is missing (T{} unless a value is given).
template <class R, class M>
constexpr detail::DefaultedField<R, M, detail::NoDefault> defaulted(std::string_view key,
                                                                    M R::*member) {
  return {key, member, {}};
}
// D is deduced apart from M, so the default needs only to be convertible to the member's type, not
// equal to it.
template <class R, class M, class D>
constexpr detail::DefaultedField<R, M, D> defaulted(std::string_view key, M R::*member, D value) {
  return {key, member, value};
}

namespace detail {

// For a type without its own EnumTraits the expression is ill-formed and the concept is simply
// false. The specialization must therefore be visible before the type is first used with a Codec.
template <class E>
concept Enumeration = requires {
  EnumTraits<E>::names;
};
template <class R>
concept Record = requires {
  RecordTraits<R>::name;
  RecordTraits<R>::fields;
};

// Left without a body, so a type that no specialization covers is a build error instead of a
// surprise at run time.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr Expected expected{"a string"};
  // The view from read_str lives only until the next string is read, so its text is copied at
  // once.
  static void read(Reader& r, std::string& out) { out.assign(r.read_str(expected)); }
  static void from_value(const Value& v, std::string& out) {
    // The kind is checked first because get_ref on another kind throws the library's own
    // exception, which the readers that catch Failure would let through.
    if (!v.is_string()) throw invalid_type(unexpected_of(v), expected);
    out = v.get_ref<const std::string&>();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
  static constexpr Expected expected{"a boolean"};
  static void read(Reader& r, bool& out) { out = r.read_bool(); }
  static void from_value(const Value& v, bool& out) {
    if (!v.is_boolean()) throw invalid_type(unexpected_of(v), expected);
    out = v.get<bool>();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

// Names the type by width and sign, not by its C++ spelling: a 4-byte int is "i32", and long and
// long long are both "i64" where both take 8 bytes.
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// Plain char is left out, while signed char and unsigned char are read as the numbers i8 and u8.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)struct Codec<T> {
  static constexpr Expected expected{integer_name<T>()};

  // Range-checks n into T. It reports by return value instead of throwing, so that read can add a
  // text position to the failure and from_value can throw it without one. For an i8, 100 is
  // stored, 200 is above 127 and becomes an invalid value, and any F64 is an invalid type even
  // when its value is whole. On failure out is left untouched.
  static bool from_number(const Number& n, T& out, Failure& failure) {
    switch (n.kind) {
      case Number::Kind::U64:
        // The maximum of T is never negative, so the cast keeps its value and the comparison is
        // purely unsigned.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
        out = static_cast<T>(n.u);
        return true;
      case Number::Kind::I64:
        // I64 holds negative numbers only, so for an unsigned T none can fit and the else branch
        // goes straight to the invalid value error.
        if constexpr (std::is_signed_v<T>) {
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
              n.i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            break;
          out = static_cast<T>(n.i);
          return true;
        } else {
          break;
        }
      case Number::Kind::F64:
        failure = invalid_type(n.unexpected(), expected);
        return false;
    }
    // Reached only by the breaks above: the number is an integer, but outside the range of T.
    failure = invalid_value(n.unexpected(), expected);
    return false;
  }

  static void read(Reader& r, T& out) {
    const Number n = r.read_number(expected);
    Failure failure;
    if (!from_number(n, out, failure)) r.throw_here(std::move(failure));
  }
  static void from_value(const Value& v, T& out) {
    Number n;
    // The order of these tests matters: is_number_integer is also true for unsigned values, and
    // reading one above the int64 maximum as signed would change it.
    if (v.is_number_unsigned()) {
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      n.i = v.get<std::int64_t>();
      // A Value built from a plain int holds 5 as a signed number. It is moved to U64 here, since
      // from_number refuses everything of kind I64 for an unsigned T and 5 would not fit a u8.
      if (n.i >= 0) {
        n.u = static_cast<std::uint64_t>(n.i);
      } else {
        n.kind = Number::Kind::I64;
      }
    } else if (v.is_number_float()) {
      n.kind = Number::Kind::F64;
      n.f = v.get<double>();
    } else {
      throw invalid_type(unexpected_of(v), expected);
    }
    Failure failure;
    if (!from_number(n, out, failure)) throw failure;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      // Non-negative numbers are stored as unsigned, the same split by sign that Number uses.
      if (v >= 0) return Value(static_cast<std::uint64_t>(v));
      return Value(static_cast<std::int64_t>(v));
    } else {
      return Value(static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct Codec<Value> {
  // Takes any kind of value, so there is no expected text; only syntax can fail here.
  static void read(Reader& r, Value& out) { r.parse_value(out); }
  static void from_value(const Value& v, Value& out) { out = v; }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    // The first letter decides. After an 'n' the rest must be "ull", and T is not tried any more;
    // any other byte, or the end of input, is still in place for T's own reader to accept or
    // report. For an optional Value, null gives an empty optional and not a Value holding null.
    if (r.peek_ws() == 'n') {
      r.eat();
      r.parse_ident("ull");
      out.reset();
      return;
    }
    // The optional is engaged before its content is read, so after a failure it holds an
    // unfinished T.
    Codec<T>::read(r, out.emplace());
  }
  static void from_value(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    Codec<T>::from_value(v, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& v) {
    if (v) return Codec<T>::to_value(*v);
    return Value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr Expected expected{"a sequence"};
  // Elements are appended to what out already holds, so it has to be empty on entry; from_value
  // clears it instead.
  static void read(Reader& r, std::vector<T>& out) {
    const int c = r.peek_ws();
    if (c < 0) r.fail_peek(Code::EofWhileParsingValue);
    if (c != '[') r.peek_invalid_type(expected);
    // Called while the bracket is still next, so that a nesting error points at the bracket
    // itself. The matching leave is made by in_container.
    r.enter();
    r.eat();
    r.in_container(true, [&] {
      bool first = true;
      while (r.next_element(first)) Codec<T>::read(r, out.emplace_back());
    });
  }
  static void from_value(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) throw invalid_type(unexpected_of(v), expected);
    const auto& items = v.get_ref<const Value::array_t&>();
    out.clear();
    out.reserve(items.size());
    for (const Value& item : items) Codec<T>::from_value(item, out.emplace_back());
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    bool first = true;
    for (const T& item : v) {
      w.array_element(first);
      first = false;
      Codec<T>::write(w, item);
    }
    w.end_array(v.empty());
  }
  static Value to_value(const std::vector<T>& v) {
    // Made an array explicitly: a default Value is null, so an empty vector would not come out as
    // [] and get_ref below would throw.
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (const T& item : v) items.push_back(Codec<T>::to_value(item));
    return out;
  }
};

template <Enumeration E>
struct Codec<E> {
  // The index in this table is the enumerator's numeric value, so enumerators must run from 0
  // without gaps in the order of the names.
  static constexpr auto& names = EnumTraits<E>::names;
  static constexpr Expected identifier_expected{"variant identifier"};

  // Compares exactly, including case, and turns the index into the enumerator. With names "full"
  // and "split", the text "split" matches at index 1 and gives the enumerator whose value is 1.
  static std::optional<E> lookup(std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  // A value outside the table gives an empty name instead of an access past its end; a negative
  // one becomes a huge index and is caught by the same test. write then puts out an empty string.
  static std::string_view name_of(E value) {
    const auto i = static_cast<std::size_t>(value);
    return i < names.size() ? names[i] : std::string_view{};
  }
  static E identifier(Reader& r) {
    const std::string_view text = r.read_str(identifier_expected);
    if (auto v = lookup(text)) return *v;
    // throw_here does not return, so no value is needed after it. The message copies text before
    // the reader can reuse its buffer.
    r.throw_here(unknown_variant(text, names.data(), names.size()));
  }

  static void read(Reader& r, E& out) {
    const int c = r.peek_ws();
    if (c == '"') {
      out = identifier(r);
      return;
    }
    // Unlike the other codecs, a number, array or null here is reported as a syntax error at that
    // byte, not as an invalid type.
    if (c != '{') r.fail_peek(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
    // The one-member object form {"text": null}.
    r.enter();
    r.eat();
    out = identifier(r);
    r.parse_object_colon();
    r.read_unit();
    // Balances enter by hand, since in_container is not used for this form. After a throw the
    // depth stays lowered, which does not matter because reading ends there.
    r.leave();
    // Only the closing brace may follow the null, so a comma that would begin a second member is
    // an error as well.
    const int close = r.peek_ws();
    if (close == '}') {
      r.eat();
      return;
    }
    r.fail_here(close < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
  }

  static E lookup_or_throw(std::string_view text) {
    if (auto v = lookup(text)) return *v;
    throw unknown_variant(text, names.data(), names.size());
  }
  // Kept out of line: inlined next to a freshly built string value, the object branch draws
  // false array-bounds warnings from GCC.
  [[gnu::noinline]] static E from_object(const Value::object_t& members) {
    // Refuses both {} and objects with several keys, and must come before begin() is dereferenced.
    if (members.size() != 1) {
      throw invalid_value(Unexpected(Unexpected::Kind::Map), Expected{"map with a single key"});
    }
    const auto& [key, unit] = *members.begin();
    // The key is judged before its value, so an unknown name is reported even when the value is
    // not null either.
    const E out = lookup_or_throw(key);
    if (!unit.is_null()) throw invalid_type(unexpected_of(unit), Expected{"unit"});
    return out;
  }
  static void from_value(const Value& v, E& out) {
    if (v.is_string()) {
      out = lookup_or_throw(v.get_ref<const std::string&>());
    } else if (v.is_object()) {
      out = from_object(v.get_ref<const Value::object_t&>());
    } else {
      throw invalid_type(unexpected_of(v), Expected{"string or map"});
    }
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
  static Value to_value(E v) { return Value(std::string(name_of(v))); }
};

template <Record R>
struct Codec<R> {
  using Traits = RecordTraits<R>;
  // The number of fields, which also serves as the "no such field" answer of find.
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::fields)>>;
  static constexpr Expected expected = Expected::record_form(Traits::name);
  static constexpr Expected array_expected = Expected::array_form_of(Traits::name, N);

  template <std::size_t I>
  static constexpr const auto& field_at() {
    return std::get<I>(Traits::fields);
  }
  template <std::size_t I>
  using MemberOf = typename FieldMember<std::remove_cvref_t<
      std::tuple_element_t<I, std::remove_cvref_t<decltype(Traits::fields)>>>>::type;

  static std::size_t find(std::string_view key) {
    return find_in(key, std::make_index_sequence<N>{});
  }
  template <std::size_t... I>
  static std::size_t find_in(std::string_view key, std::index_sequence<I...>) {
    // The fold below stops at the first equal key and records its index; found stays N when none
    // matches.
    std::size_t found = N;
    (void)((field_at<I>().key == key ? (found = I, true) : false) || ...);
    return found;
  }

  // A field whose key did not come: its default, none, or the "missing field" error.
  template <std::size_t I>
  static void settle(R& out) {
    const auto& f = field_at<I>();
    // Defaulted is tested before optional, so an optional member declared with a default gets that
    // default and is not reset.
    if constexpr (IsDefaulted<std::remove_cvref_t<decltype(f)>>::value) {
      out.*(f.member) = f.make_default();
    } else if constexpr (IsOptional<MemberOf<I>>::value) {
      (out.*(f.member)).reset();
    } else {
      // Thrown without a position; when reading text, in_container adds one after closing the
      // object.
      throw missing_field(f.key);
    }
  }

  template <std::size_t... I>
  static void read_field(std::size_t index, Reader& r, R& out, std::index_sequence<I...>) {
    (void)((index == I ? (Codec<MemberOf<I>>::read(r, out.*(field_at<I>().member)), true)
                       : false) ||
           ...);
  }
  template <std::size_t... I>
  static void value_field(std::size_t index, const Value& v, R& out, std::index_sequence<I...>) {
    (void)((index == I ? (Codec<MemberOf<I>>::from_value(v, out.*(field_at<I>().member)), true)
                       : false) ||
           ...);
  }
  // Runs in table order, so when several required keys are missing the first declared one is
  // reported.
  template <std::size_t... I>
  static void settle_missing(const std::array<bool, N>& seen, R& out, std::index_sequence<I...>) {
    ((seen[I] ? void() : settle<I>(out)), ...);
  }

  static void visit_map(Reader& r, R& out) {
    std::array<bool, N> seen{};
    bool first = true;
    while (r.next_key(first)) {
      const std::string_view key = r.parse_str();
      const std::size_t index = find(key);
      // An unknown key is passed over, but its value is still checked for syntax. Such keys are
      // not recorded, so repeating one is no error.
      if (index == N) {
        r.parse_object_colon();
        r.ignore_value();
        continue;
      }
      // Checked before the second value is read, so the first one is not overwritten. The message
      // copies key while the view is still valid.
      if (seen[index]) throw duplicate_field(key);
      seen[index] = true;
      r.parse_object_colon();
      read_field(index, r, out, std::make_index_sequence<N>{});
    }
    settle_missing(seen, out, std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static void seq_field(Reader& r, R& out, bool& first, bool& ended) {
    if (!ended && r.next_element(first)) {
      Codec<MemberOf<I>>::read(r, out.*(field_at<I>().member));
      return;
    }
    ended = true;
    const auto& f = field_at<I>();
    // The array form is stricter than the object form: a plain optional is not filled with none
    // when its element is absent. A NodeSelection of two fields given one element fails at I = 1
    // with "invalid length 1, expected struct NodeSelection with 2 elements".
    if constexpr (IsDefaulted<std::remove_cvref_t<decltype(f)>>::value) {
      out.*(f.member) = f.make_default();
    } else {
      throw invalid_length(I, array_expected);
    }
  }
  // Takes at most N elements; whatever stands after them is left to the end_seq call in
  // in_container.
  template <std::size_t... I>
  static void visit_seq(Reader& r, R& out, std::index_sequence<I...>) {
    bool first = true;
    bool ended = false;
    (seq_field<I>(r, out, first, ended), ...);
  }

  static void read(Reader& r, R& out) {
    const int c = r.peek_ws();
    if (c < 0) r.fail_peek(Code::EofWhileParsingValue);
    if (c == '{') {
      r.enter();
      r.eat();
      r.in_container(false, [&] { visit_map(r, out); });
    } else if (c == '[') {
      r.enter();
      r.eat();
      r.in_container(true, [&] { visit_seq(r, out, std::make_index_sequence<N>{}); });
    } else {
      r.peek_invalid_type(expected);
    }
  }

  // Follows the same rules as seq_field, with next as the cursor into the items.
  template <std::size_t I>
  static void value_seq_field(const Value::array_t& items, std::size_t& next, R& out) {
    const auto& f = field_at<I>();
    if (next < items.size()) {
      Codec<MemberOf<I>>::from_value(items[next++], out.*(f.member));
      return;
    }
    if constexpr (IsDefaulted<std::remove_cvref_t<decltype(f)>>::value) {
      out.*(f.member) = f.make_default();
    } else {
      throw invalid_length(I, array_expected);
    }
  }
  template <std::size_t... I>
  static void value_seq(const Value::array_t& items, R& out, std::index_sequence<I...>) {
    std::size_t next = 0;
    (value_seq_field<I>(items, next, out), ...);
    // There is no closing bracket to check here, so surplus items are caught by count: four items
    // for three fields give "invalid length 4".
    if (next < items.size())
      throw invalid_length(items.size(), Expected{"fewer elements in array"});
  }

  [[gnu::noinline]] static void from_object(const Value::object_t& members, R& out) {
    std::array<bool, N> seen{};
    // Keys in a generic object are unique, so no duplicate check is needed. They come in ascending
    // order, so the first bad member by key is reported, not the first in the table.
    for (const auto& [key, member] : members) {
      const std::size_t index = find(key);
      if (index == N) continue;
      seen[index] = true;
      value_field(index, member, out, std::make_index_sequence<N>{});
    }
    settle_missing(seen, out, std::make_index_sequence<N>{});
  }
  static void from_value(const Value& v, R& out) {
    if (v.is_object()) {
      from_object(v.get_ref<const Value::object_t&>(), out);
    } else if (v.is_array()) {
      value_seq(v.get_ref<const Value::array_t&>(), out, std::make_index_sequence<N>{});
    } else {
      throw invalid_type(unexpected_of(v), expected);
    }
  }

  // Writes every field in table order; an empty optional still gets its key, with null as the
  // value.
  template <std::size_t... I>
  static void write_fields(Writer& w, const R& v, std::index_sequence<I...>) {
    ((w.object_key(field_at<I>().key, I == 0),
      Codec<MemberOf<I>>::write(w, v.*(field_at<I>().member))),
     ...);
  }
  static void write(Writer& w, const R& v) {
    w.begin_object();
    write_fields(w, v, std::make_index_sequence<N>{});
    w.end_object(N == 0);
  }

  // The object sorts its keys, so the table order is not kept here.
  template <std::size_t... I>
  static void to_value_fields(Value::object_t& out, const R& v, std::index_sequence<I...>) {
    (out.insert_or_assign(std::string(field_at<I>().key),
                          Codec<MemberOf<I>>::to_value(v.*(field_at<I>().member))),
     ...);
  }
  static Value to_value(const R& v) {
    Value out = Value::object();
    to_value_fields(out.get_ref<Value::object_t&>(), v, std::make_index_sequence<N>{});
    return out;
  }
};

// Whole-input entry points; they throw Failure.
template <class T>
T decode_text(std::string_view text) {
  Reader r(text);
  // Value-initialized, so T must be default-constructible and plain members start at zero.
  T out{};
  Codec<T>::read(r, out);
  // Must follow the read: it refuses text left after the value, so "1 2" does not pass as 1.
  r.end();
  return out;
}

template <class T>
T decode_value(const Value& value) {
  T out{};
  Codec<T>::from_value(value, out);
  return out;
}

template <class T>
std::string encode(const T& value, bool pretty) {
  Writer w(pretty);
  Codec<T>::write(w, value);
  // Moves the text out of the writer, which is not used again.
  return w.take();
}

template <class T>
Value encode_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace detail
}  // namespace kivo::json
