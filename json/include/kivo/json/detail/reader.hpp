#pragma once
// The strict pull reader: reads straight from the text, one token at a time, and reports errors
// with the exact texts and positions the records' readers promise. Errors travel as a thrown
// Failure inside the library only; the public readers turn them into values.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::json {
using Value = nlohmann::json;
}

namespace kivo::json::detail {

// A reading error: its core text and, once known, where reading stopped (line 0: not yet known).
struct Failure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// The core text followed by " at line L column C" when the position is known.
std::string format_failure(const Failure& failure);

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view code_text(Code code);

// What was met where another kind of value was wanted.
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, Bytes };
  Unexpected() = default;
  constexpr explicit Unexpected(Kind k) : kind(k) {}

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;
};

Unexpected unexpected_of(const Value& value);

// What was wanted; turned into text only when an error is reported. A record is "struct Name",
// its array form "struct Name with N elements".
struct Expected {
  constexpr explicit Expected(std::string_view wanted) : text(wanted) {}
  static constexpr Expected record_form(std::string_view name) {
    Expected e{{}};
    e.record = name;
    return e;
  }
  static constexpr Expected array_form_of(std::string_view name, std::size_t elements) {
    Expected e{{}};
    e.record = name;
    e.elements = elements;
    e.array_form = true;
    return e;
  }

  std::string str() const;

  std::string_view text;
  std::string_view record;
  std::size_t elements = 0;
  bool array_form = false;
};

Failure invalid_type(const Unexpected& found, const Expected& wanted);
Failure invalid_value(const Unexpected& found, const Expected& wanted);
Failure invalid_length(std::size_t length, const Expected& wanted);
Failure missing_field(std::string_view key);
Failure duplicate_field(std::string_view key);
Failure unknown_variant(std::string_view variant, const std::string_view* names, std::size_t count);

// A number as the reader met it: unsigned when non-negative and integral, signed when negative
// and integral within range, otherwise a double.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const;
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        cur_(begin_),
        end_(begin_ + text.size()) {}

  // Skips white space and returns the next byte without taking it (-1 at the end).
  int peek_ws() {
    while (cur_ != end_) {
      const unsigned char c = *cur_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++cur_;
    }
    return -1;
  }
  void eat() { ++cur_; }

  // Errors positioned at the next byte (1-based) or just after what was taken.
  [[noreturn]] void fail_peek(Code code) const;
  [[noreturn]] void fail_here(Code code) const;
  [[noreturn]] void throw_here(Failure failure) const;
  void position_here(Failure& failure) const;

  // Nesting guard for arrays and objects; call before taking the bracket.
  void enter() {
    if (--depth_ == 0) fail_peek(Code::RecursionLimitExceeded);
  }
  void leave() { ++depth_; }

  // The rest of a literal whose first letter was taken.
  void parse_ident(const char* rest);
  // A string whose opening quote was taken; escapes resolved, UTF-8 checked. The view lives until
  // the next string is read.
  std::string_view parse_str();
  // A number; for a negative one the minus sign was taken.
  Number parse_integer(bool positive);
  void parse_object_colon();

  // Object and array members: false at the closing bracket (left in place); for an object the
  // opening quote of the key was taken.
  bool next_key(bool& first);
  bool next_element(bool& first);
  void end_map();
  void end_seq();
  // Only white space may follow the whole value.
  void end();

  // Skips one value of any kind, checking its syntax.
  void ignore_value();
  // One value of any kind as a generic value.
  void parse_value(Value& out);

  // The "invalid type" error for what stands next; scalars are taken first.
  [[noreturn]] void peek_invalid_type(const Expected& wanted);

  // Typed reads of the scalar kinds.
  std::string_view read_str(const Expected& wanted);
  bool read_bool();
  Number read_number(const Expected& wanted);
  void read_unit();

  // Runs the body of an array or object whose bracket was taken, then closes it. A record's own
  // errors (missing or duplicate field, invalid length) are positioned after the close.
  template <class F>
  void in_container(bool seq, F&& visit) {
    try {
      visit();
    } catch (Failure& failure) {
      if (failure.line == 0) {
        try {
          if (seq) {
            end_seq();
          } else {
            end_map();
          }
        } catch (Failure&) {
        }
        position_here(failure);
      }
      throw;
    }
    leave();
    if (seq) {
      end_seq();
    } else {
      end_map();
    }
  }

 private:
  void locate(const unsigned char* at, Failure& failure) const;
  void parse_escape();
  void parse_unicode_escape();
  unsigned decode_hex_escape();
  void ignore_str();
  void ignore_escape();
  void ignore_integer();
  Number parse_number(bool positive, std::uint64_t significand);
  double parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
  double parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
  double parse_long_integer(bool positive, std::uint64_t significand);
  double f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  int peek_or_null() const { return cur_ != end_ ? *cur_ : 0; }

  const unsigned char* begin_;
  const unsigned char* cur_;
  const unsigned char* end_;
  int depth_ = 128;
  std::string scratch_;
};

}  // namespace kivo::json::detail
