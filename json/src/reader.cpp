// The strict pull reader. Error texts and the positions they carry follow one rule throughout:
// an error about the next byte points at that byte (1-based column), an error raised after taking
// something points just after it.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kivo/json/detail/reader.hpp"
#include "kivo/json/detail/writer.hpp"
#include "kivo/platform/utf8.hpp"

namespace kivo::json::detail {
namespace {

// Entry n must be ten to the power n, without gaps, because f64_from_parts uses the decimal
// exponent as the index and tests it only against the table's size.
constexpr double kPow10[] = {
#include "pow10.inc"
};

// Bytes that end a plain run inside a string: the quote, the reverse solidus, control characters.
constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
// Built at compile time with one entry for every byte value, so the string loops can index it with
// an unsigned char and need no range check.
constexpr std::array<bool, 256> kStringStop = make_string_stops();

// Gives -1 for a byte that is not a hex digit; decode_hex_escape relies on that to tell a bad
// digit from a real 0.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the results of peek_ws and peek_or_null fit as they are: -1 or 0 at the end
// of the text is simply not a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Each of the three makers fills only the member that its kind names; the others stay zero and
// must not be read.
Number make_unsigned(std::uint64_t u) {
  Number n;
  n.kind = Number::Kind::U64;
  n.u = u;
  return n;
}
Number make_signed(std::int64_t i) {
  Number n;
  n.kind = Number::Kind::I64;
  n.i = i;
  return n;
}
Number make_float(double f) {
  Number n;
  n.kind = Number::Kind::F64;
  n.f = f;
  return n;
}

}  // namespace

std::string_view code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
      return "expected ident";
    case Code::ExpectedSomeValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new code lacks its text.
  return "invalid JSON";
}

Unexpected Number::unexpected() const {
  Unexpected u;
  switch (kind) {
    case Kind::U64:
      u.kind = Unexpected::Kind::Unsigned;
      // The local result is also called u, so the number's own member needs this-> here.
      u.unsigned_value = this->u;
      break;
    case Kind::I64:
      u.kind = Unexpected::Kind::Signed;
      u.signed_value = i;
      break;
    case Kind::F64:
      u.kind = Unexpected::Kind::Float;
      u.float_value = f;
      break;
  }
  return u;
}

// Counts lines from the start of the text, which costs a full scan but happens only when an error
// is reported. Columns count bytes, not characters. The column is the distance from the line's
// start to the given place, so a place just after a line break is column 0 of the next line.
void Reader::locate(const unsigned char* at, Failure& failure) const {
  std::size_t line = 1;
  const unsigned char* line_start = begin_;
  for (const unsigned char* p = begin_; p != at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  failure.line = line;
  failure.column = static_cast<std::size_t>(at - line_start);
}

void Reader::fail_peek(Code code) const {
  Failure failure{std::string(code_text(code))};
  // One past the next byte makes its column 1-based: in "[x" the x at offset 1 gives column 2. At
  // the end there is no byte to step over, so the end itself is used.
  locate(cur_ == end_ ? end_ : cur_ + 1, failure);
  throw failure;
}

void Reader::fail_here(Code code) const {
  Failure failure{std::string(code_text(code))};
  locate(cur_, failure);
  throw failure;
}

void Reader::throw_here(Failure failure) const {
  position_here(failure);
  throw failure;
}

void Reader::position_here(Failure& failure) const {
  // A position that is already set is kept, so the innermost place wins while a failure travels
  // out through nested containers.
  if (failure.line == 0) locate(cur_, failure);
}

void Reader::parse_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (cur_ == end_) fail_here(Code::EofWhileParsingValue);
    // The byte is taken before it is compared, so the error lands just after the wrong letter:
    // "nulx" fails at column 4. What follows the last letter is not looked at here; the caller's
    // next read meets it.
    if (*cur_++ != static_cast<unsigned char>(*rest)) fail_here(Code::ExpectedSomeIdent);
  }
}

// A string without escapes is returned as a view straight into the input. The first escape
// switches to scratch_, which then collects the plain runs and the decoded characters in turn.
// Either way the caller must copy the text if it is needed beyond the next string.
std::string_view Reader::parse_str() {
  const unsigned char* start = cur_;
  bool copied = false;
  // Collects the bits of all raw bytes; if the top bit never appears, the text is plain ASCII and
  // the UTF-8 check can be skipped. Decoded escapes need no part in this, since surrogates never
  // reach append_utf8 on their own.
  unsigned char high = 0;
  for (;;) {
    const unsigned char* p = cur_;
    while (p != end_ && !kStringStop[*p]) high |= *p++;
    cur_ = p;
    if (p == end_) fail_here(Code::EofWhileParsingString);
    const unsigned char c = *p;
    if (c == '"') {
      std::string_view out;
      if (copied) {
        scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        out = scratch_;
      } else {
        out = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)};
      }
      // The closing quote is taken before the UTF-8 check, so that error points just after the
      // whole string and not at the bad byte.
      ++cur_;
      if ((high & 0x80) != 0 && !is_valid_utf8(out)) fail_here(Code::InvalidUnicodeCodePoint);
      return out;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      // Saves the plain run before the backslash, so that the decoded character lands after it.
      // The next run starts behind the escape: for a\nb the scratch text grows as a, line break,
      // b.
      scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      ++cur_;
      parse_escape();
      start = cur_;
      continue;
    }
    ++cur_;
    fail_here(Code::ControlCharacterWhileParsingString);
  }
}

void Reader::parse_escape() {
  if (cur_ == end_) fail_here(Code::EofWhileParsingString);
  switch (*cur_++) {
    case '"':
      scratch_ += '"';
      break;
    case '\\':
      scratch_ += '\\';
      break;
    case '/':
      scratch_ += '/';
      break;
    case 'b':
      scratch_ += '\b';
      break;
    case 'f':
      scratch_ += '\f';
      break;
    case 'n':
      scratch_ += '\n';
      break;
    case 'r':
      scratch_ += '\r';
      break;
    case 't':
      scratch_ += '\t';
      break;
    case 'u':
      parse_unicode_escape();
      break;
    default:
      fail_here(Code::InvalidEscape);
  }
}

unsigned Reader::decode_hex_escape() {
  if (end_ - cur_ < 4) {
    // With fewer than four bytes left the position moves to the end first, so the error points at
    // the end of the text and not at the start of the escape.
    cur_ = end_;
    fail_here(Code::EofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(cur_[i]);
    ok = ok && h >= 0;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  // All four bytes are taken before a bad digit is reported, so the position is the same whichever
  // of them was wrong.
  cur_ += 4;
  if (!ok) fail_here(Code::InvalidEscape);
  return static_cast<unsigned>(value);
}

void Reader::parse_unicode_escape() {
  const unsigned n1 = decode_hex_escape();
  // A trailing surrogate cannot come first. With this ruled out, the next test lets through every
  // code point outside the leading range, and only D800 to DBFF goes on to need a partner.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_here(Code::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    platform::append_utf8(scratch_, n1);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char want : {'\\', 'u'}) {
    if (cur_ == end_) fail_here(Code::EofWhileParsingString);
    if (*cur_++ != want) fail_here(Code::UnexpectedEndOfHexEscape);
  }
  const unsigned n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(Code::LoneLeadingSurrogateInHexEscape);
  platform::append_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Follows parse_str but builds no text and checks only where the string ends and how its escapes
// are formed. scratch_ is left alone, so a view returned by an earlier parse_str survives
// skipping.
void Reader::ignore_str() {
  for (;;) {
    while (cur_ != end_ && !kStringStop[*cur_]) ++cur_;
    if (cur_ == end_) fail_here(Code::EofWhileParsingString);
    const unsigned char c = *cur_;
    if (c == '"') {
      ++cur_;
      return;
    }
    if (c != '\\') fail_here(Code::ControlCharacterWhileParsingString);
    ++cur_;
    ignore_escape();
  }
}

void Reader::ignore_escape() {
  if (cur_ == end_) fail_here(Code::EofWhileParsingString);
  switch (*cur_++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return;
    case 'u':
      // Only the four hex digits are checked; the result is dropped, and surrogates are not paired
      // up.
      decode_hex_escape();
      return;
    default:
      fail_here(Code::InvalidEscape);
  }
}

void Reader::parse_object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  fail_peek(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
}

bool Reader::next_key(bool& first) {
  int c = peek_ws();
  // This sees a closing brace only right after the opening one or after a complete member. A brace
  // that follows a comma is met further down and reported as a trailing comma.
  if (c == '}') return false;
  // A comma counts as a separator only after the first member. In "{,", first is still true, so
  // the comma falls through to the key test and is reported as a key that must be a string.
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) fail_peek(Code::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    fail_peek(Code::EofWhileParsingObject);
  }
  if (c == '"') {
    eat();
    return true;
  }
  if (c == '}') fail_peek(Code::TrailingComma);
  fail_peek(c < 0 ? Code::EofWhileParsingValue : Code::KeyMustBeAString);
}

bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) fail_peek(Code::ExpectedListCommaOrEnd);
    first = false;
  } else {
    fail_peek(Code::EofWhileParsingList);
  }
  if (c == ']') fail_peek(Code::TrailingComma);
  if (c < 0) fail_peek(Code::EofWhileParsingValue);
  // Any other byte is left for the value reader to judge. For "[," that is the comma itself, which
  // parse_value reports as an expected value.
  return true;
}

// After next_key has returned false this just takes the brace. The error branches serve a body
// that stopped reading before the object was finished.
void Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') fail_peek(Code::TrailingComma);
  fail_peek(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters);
}

void Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    // The comma is taken to see what follows: ",]" is a trailing comma, while another element is
    // trailing characters. Both errors point at the byte after the comma and any white space.
    eat();
    c = peek_ws();
    fail_peek(c == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  }
  fail_peek(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters);
}

void Reader::end() {
  if (peek_ws() >= 0) fail_peek(Code::TrailingCharacters);
}

// Numbers: integers stay exact while they fit 64 bits; everything else becomes a double scaled
// by a power of ten, and a double that overflows is "number out of range".
Number Reader::parse_integer(bool positive) {
  if (cur_ == end_) fail_here(Code::EofWhileParsingValue);
  const unsigned char first = *cur_++;
  if (first == '0') {
    // A leading zero must stand alone before the fraction or exponent, so "01" fails at the 1
    // while "0.1" and "0e1" go on.
    if (is_digit(peek_or_null())) fail_peek(Code::InvalidNumber);
    return parse_number(positive, 0);
  }
  if (first < '1' || first > '9') fail_here(Code::InvalidNumber);
  std::uint64_t significand = first - '0';
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) return parse_number(positive, significand);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The limit is 18446744073709551615, so after
    // 1844674407370955161 a last digit up to 5 still fits and a 6 does not. The digit that does
    // not fit is left untaken, and parse_long_integer counts it.
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
      return make_float(parse_long_integer(positive, significand));
    }
    eat();
    significand = significand * 10 + digit;
  }
}

Number Reader::parse_number(bool positive, std::uint64_t significand) {
  const int c = peek_or_null();
  if (c == '.') return make_float(parse_decimal(positive, significand, 0));
  if (c == 'e' || c == 'E') return make_float(parse_exponent(positive, significand, 0));
  if (positive) return make_unsigned(significand);
  // Negates in unsigned arithmetic, which wraps without undefined behavior. 5 becomes -5, and
  // 9223372036854775808 becomes the lowest signed value. One more wraps round to a positive
  // number, and 0 stays 0; the sign test below catches both.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  // Below the signed range, and minus zero, are doubles.
  if (negated >= 0) return make_float(-static_cast<double>(significand));
  return make_signed(negated);
}

// Goes on adding digits to the same significand and lowers the exponent by one for each: "12.34"
// becomes 1234 with exponent -2. exponent_before is nonzero only when parse_long_integer has
// already left out whole digits. The decimal point must be next and is taken here.
double Reader::parse_decimal(bool positive, std::uint64_t significand,
                             std::int32_t exponent_before) {
  eat();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::int32_t exponent_after = 0;
  bool any_digit = false;
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
      // Further digits cannot change the double; skip them.
      while (is_digit(peek_or_null())) eat();
      any_digit = true;
      break;
    }
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
    any_digit = true;
  }
  // At least one digit must follow the point. "1." at the end of the text is an early end, while
  // "1.x" is an invalid number at the x.
  if (!any_digit) fail_peek(cur_ == end_ ? Code::EofWhileParsingValue : Code::InvalidNumber);
  const std::int32_t exponent = exponent_before + exponent_after;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Adds the written exponent to the one the digits already gave: for "1.5e-7" the significand is 15
// and the starting exponent -1, so the result is 15 scaled by -8. The e must be next and is taken
// here.
double Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
  eat();
  bool positive_exp = true;
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') {
    eat();
    positive_exp = sign == '+';
  }
  if (cur_ == end_) fail_here(Code::EofWhileParsingValue);
  const unsigned char first = *cur_++;
  if (!is_digit(first)) fail_here(Code::InvalidNumber);
  std::int32_t exp = first - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) break;
    eat();
    const std::int32_t digit = c - '0';
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      // An exponent too large for 32 bits settles the result without scaling. A nonzero number
      // with a positive exponent is out of range; with a negative exponent, or with a zero
      // significand, the result is zero and keeps its sign.
      if (significand != 0 && positive_exp) fail_here(Code::NumberOutOfRange);
      while (is_digit(peek_or_null())) eat();
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  // The sum is formed in 64 bits because both parts may lie near the 32-bit limits, then clamped
  // to fit the parameter. At the limits f64_from_parts gives zero or an out of range error, so
  // clamping does not change the outcome.
  std::int64_t final_exp =
      positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
  final_exp = std::clamp<std::int64_t>(final_exp, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
  return f64_from_parts(positive, significand, static_cast<std::int32_t>(final_exp));
}

// Called when the significand is full. The remaining whole digits are only counted, each raising
// the exponent by one: 18446744073709551616 becomes 1844674407370955161 times ten.
double Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    const int c = peek_or_null();
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

double Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  double f = static_cast<double>(significand);
  for (;;) {
    // Negating as unsigned also works for the lowest 32-bit value, which has no positive
    // counterpart as a signed number.
    const std::uint32_t magnitude = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent)
                                                 : static_cast<std::uint32_t>(exponent);
    if (magnitude < std::size(kPow10)) {
      if (exponent >= 0) {
        f *= kPow10[magnitude];
        if (std::isinf(f)) fail_here(Code::NumberOutOfRange);
      } else {
        f /= kPow10[magnitude];
      }
      break;
    }
    // Must come before the range error, so that zero with a huge exponent, such as 0e400, stays
    // zero.
    if (f == 0.0) break;
    if (exponent >= 0) fail_here(Code::NumberOutOfRange);
    // Brings a very negative exponent within the table in steps: -400 becomes -92 after one. The
    // loop is short even for the lowest exponent, since two such divisions turn any 64-bit
    // significand into zero.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Checks the same grammar as parse_integer but computes no value, so there is no range error:
// 1e999 can be skipped, although parse_value would refuse it. The minus sign, if there was one,
// has been taken.
void Reader::ignore_integer() {
  const int first = cur_ != end_ ? *cur_++ : 0;
  if (first == '0') {
    if (is_digit(peek_or_null())) fail_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    fail_here(Code::InvalidNumber);
  }
  int c = peek_or_null();
  if (c == '.') {
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
      eat();
      any_digit = true;
    }
    if (!any_digit) fail_peek(Code::InvalidNumber);
    c = peek_or_null();
  }
  if (c == 'e' || c == 'E') {
    eat();
    const int sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    const int digit = cur_ != end_ ? *cur_++ : 0;
    if (!is_digit(digit)) fail_here(Code::InvalidNumber);
    while (is_digit(peek_or_null())) eat();
  }
}

// Skipping keeps its own stack of open brackets, so deeply nested skipped values cost no
// recursion; the syntax is still checked throughout.
void Reader::ignore_value() {
  // Holds one opening bracket for each container still open. Each turn of the outer loop reads one
  // scalar or opens one container, then closes what ends there and reads the next key if the
  // innermost container is an object.
  std::string stack;
  for (;;) {
    const int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1:
        fail_peek(Code::EofWhileParsingValue);
      case 'n':
        eat();
        parse_ident("ull");
        break;
      case 't':
        eat();
        parse_ident("rue");
        break;
      case 'f':
        eat();
        parse_ident("alse");
        break;
      case '-':
        eat();
        ignore_integer();
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ignore_integer();
        break;
      case '"':
        eat();
        ignore_str();
        break;
      case '[':
      case '{':
        eat();
        stack += static_cast<char>(c);
        opened = true;
        break;
      default:
        fail_peek(Code::ExpectedSomeValue);
    }

    // False right after an opening bracket, where a first member or the closing bracket may
    // follow; true after a complete value, where only a comma or the closing bracket may.
    bool accept_comma;
    if (opened) {
      accept_comma = false;
    } else {
      if (stack.empty()) return;
      accept_comma = true;
    }

    // Close every container that ends here; stop at the next member.
    for (;;) {
      const char frame = stack.back();
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return;
        // The container just closed is itself a complete value in its parent, so the parent now
        // needs a comma or its own end. In [[1]] the second bracket is taken by the next turn of
        // this loop.
        accept_comma = true;
        continue;
      }
      if (d < 0) fail_peek(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
      if (accept_comma) {
        fail_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
      }
      // The container was just opened and has a first member. An unsuitable byte, such as the
      // comma in "[,", is refused by the key test below or by the next turn of the outer loop.
      break;
    }

    if (stack.back() == '{') {
      const int q = peek_ws();
      if (q == '"') {
        eat();
      } else {
        fail_peek(q < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString);
      }
      ignore_str();
      const int colon = peek_ws();
      if (colon == ':') {
        eat();
      } else {
        fail_peek(colon < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
      }
    }
  }
}

// Builds the value in place and recurses for each member, so enter() bounds the depth: the count
// starts at 128 and fails on reaching zero, which lets 127 nested containers through. The failing
// bracket has not been taken, so the error points at it.
void Reader::parse_value(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1:
      fail_peek(Code::EofWhileParsingValue);
    case 'n':
      eat();
      parse_ident("ull");
      out = nullptr;
      return;
    case 't':
      eat();
      parse_ident("rue");
      out = true;
      return;
    case 'f':
      eat();
      parse_ident("alse");
      out = false;
      return;
    case '"':
      eat();
      out = std::string(parse_str());
      return;
    case '[': {
      enter();
      eat();
      out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      bool first = true;
      while (next_element(first)) parse_value(items.emplace_back());
      leave();
      end_seq();
      return;
    }
    case '{': {
      enter();
      eat();
      out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      bool first = true;
      while (next_key(first)) {
        // The key is copied before the value is read, because the next string may overwrite
        // scratch_. A repeated key finds its existing slot and the later value replaces the
        // earlier one: {"a":1,"a":2} gives 2.
        auto slot = members.try_emplace(std::string(parse_str())).first;
        parse_object_colon();
        parse_value(slot->second);
      }
      leave();
      end_map();
      return;
    }
    default:
      break;
  }
  Number n;
  if (c == '-') {
    eat();
    n = parse_integer(false);
  } else if (is_digit(c)) {
    n = parse_integer(true);
  } else {
    fail_peek(Code::ExpectedSomeValue);
  }
  // Each kind is assigned with its own type, so the generic value still tells unsigned, signed and
  // floating numbers apart.
  switch (n.kind) {
    case Number::Kind::U64:
      out = n.u;
      break;
    case Number::Kind::I64:
      out = n.i;
      break;
    case Number::Kind::F64:
      out = n.f;
      break;
  }
}

// Callers have skipped white space and ruled out the end of the text. Scalars are read in full, so
// a malformed one reports its own syntax error, and the type error stands after the value: true
// gives column 4. Brackets are not taken, so an array at the very start gives column 0.
void Reader::peek_invalid_type(const Expected& wanted) {
  Unexpected found;
  const int c = peek_or_null();
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      found.kind = Unexpected::Kind::Null;
      break;
    case 't':
      eat();
      parse_ident("rue");
      found.kind = Unexpected::Kind::Bool;
      found.boolean = true;
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found.kind = Unexpected::Kind::Bool;
      break;
    case '-':
      eat();
      found = parse_integer(false).unexpected();
      break;
    case '"':
      eat();
      found.kind = Unexpected::Kind::Str;
      // The view may point into scratch_. That is enough here, because the message is built below
      // before another string is read.
      found.text = parse_str();
      break;
    case '[':
      found.kind = Unexpected::Kind::Seq;
      break;
    case '{':
      found.kind = Unexpected::Kind::Map;
      break;
    default:
      if (!is_digit(c)) fail_peek(Code::ExpectedSomeValue);
      found = parse_integer(true).unexpected();
      break;
  }
  throw_here(invalid_type(found, wanted));
}

std::string_view Reader::read_str(const Expected& wanted) {
  const int c = peek_ws();
  if (c == '"') {
    eat();
    return parse_str();
  }
  if (c < 0) fail_peek(Code::EofWhileParsingValue);
  // This call never returns, which is why the function can end without a return value; read_bool
  // and read_number end the same way.
  peek_invalid_type(wanted);
}

bool Reader::read_bool() {
  const int c = peek_ws();
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  if (c < 0) fail_peek(Code::EofWhileParsingValue);
  peek_invalid_type(Expected{"a boolean"});
}

// Returns whichever kind the text gave, fractions included; narrowing to the type that is wanted
// is left to the caller.
Number Reader::read_number(const Expected& wanted) {
  const int c = peek_ws();
  if (c == '-') {
    eat();
    return parse_integer(false);
  }
  if (is_digit(c)) return parse_integer(true);
  if (c < 0) fail_peek(Code::EofWhileParsingValue);
  peek_invalid_type(wanted);
}

void Reader::read_unit() {
  const int c = peek_ws();
  if (c == 'n') {
    eat();
    parse_ident("ull");
    return;
  }
  if (c < 0) fail_peek(Code::EofWhileParsingValue);
  peek_invalid_type(Expected{"unit"});
}

}  // namespace kivo::json::detail
