// Texts of reading errors and the quoted debug form of texts.
#include <algorithm>
#include <charconv>

#include "kivo/json/debug_text.hpp"
#include "kivo/json/detail/reader.hpp"
#include "kivo/json/detail/writer.hpp"

namespace kivo::json {
namespace {

// Both ends belong to the range. in_table needs its table sorted in ascending order and free of
// overlaps.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) {
  // Finds the first range that starts after cp, so only the one before it can hold cp. With ranges
  // 10-20 and 30-40, 15 lands in the first, while 25 is past its end and fails. For 5 the result
  // is the table's beginning, and the test below keeps it from stepping before that.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= (it - 1)->last;
}

// Decodes one code point of well-formed UTF-8.
char32_t decode(const unsigned char*& p) {
  // Nothing is checked here: a sequence cut short would be read past its end, so the caller must
  // pass repaired text.
  const unsigned c = *p++;
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The mask drops the length bits of the lead byte. For E2 82 AC, extra is 2 and the mask 0x0F
  // leaves 2; the two following bytes add six bits each, giving 0x20AC.
  char32_t cp = c & (0x3F >> extra);
  while (extra-- > 0) cp = (cp << 6) | (*p++ & 0x3F);
  return cp;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string clean;
  // Invalid bytes are replaced first, because decode relies on well-formed input.
  detail::append_lossy_utf8(clean, text);
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(clean.data());
  const auto* end = p + clean.size();
  while (p != end) {
    const auto* start = p;
    const char32_t cp = decode(p);
    // Each continue goes on with the outer loop; decode has already moved p past the code point.
    switch (cp) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    // Printable text is copied from its original bytes, without encoding it again. DEL (0x7F)
    // falls between the two ranges and is escaped.
    if ((cp >= 0x20 && cp < 0x7F) ||
        (cp >= 0x80 && !in_table(kGraphemeExtend, cp) && !in_table(kNotPrintable, cp))) {
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      continue;
    }
    char hex[12];
    const auto hex_end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(cp), 16).ptr;
    out += "\\u{";
    out.append(hex, hex_end);
    out += '}';
  }
  out += '"';
  return out;
}

namespace detail {

std::string format_failure(const Failure& failure) {
  if (failure.line == 0) return failure.message;
  return failure.message + " at line " + std::to_string(failure.line) + " column " +
         std::to_string(failure.column);
}

std::string Expected::str() const {
  // An empty record name marks the plain form, whose text is used as it stands.
  if (record.empty()) return std::string(text);
  std::string out = "struct ";
  out += record;
  if (array_form) {
    out += " with ";
    out += std::to_string(elements);
    out += elements == 1 ? " element" : " elements";
  }
  return out;
}

// For a string the result only points into value, so it must be used while value is alive.
Unexpected unexpected_of(const Value& value) {
  Unexpected u;
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      u.kind = Unexpected::Kind::Null;
      break;
    case Value::value_t::boolean:
      u.kind = Unexpected::Kind::Bool;
      u.boolean = value.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      u.kind = Unexpected::Kind::Unsigned;
      u.unsigned_value = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer:
      u.signed_value = value.get<std::int64_t>();
      // A non-negative number stored as signed is reported as unsigned, the same rule that the
      // integer codec applies.
      if (u.signed_value >= 0) {
        u.kind = Unexpected::Kind::Unsigned;
        u.unsigned_value = static_cast<std::uint64_t>(u.signed_value);
      } else {
        u.kind = Unexpected::Kind::Signed;
      }
      break;
    case Value::value_t::number_float:
      u.kind = Unexpected::Kind::Float;
      u.float_value = value.get<double>();
      break;
    case Value::value_t::string:
      u.kind = Unexpected::Kind::Str;
      u.text = value.get_ref<const std::string&>();
      break;
    case Value::value_t::array:
      u.kind = Unexpected::Kind::Seq;
      break;
    case Value::value_t::object:
      u.kind = Unexpected::Kind::Map;
      break;
    case Value::value_t::binary:
      u.kind = Unexpected::Kind::Bytes;
      break;
  }
  return u;
}

namespace {

std::string describe(const Unexpected& u) {
  switch (u.kind) {
    case Unexpected::Kind::Null:
      return "null";
    case Unexpected::Kind::Bool:
      return u.boolean ? "boolean `true`" : "boolean `false`";
    case Unexpected::Kind::Unsigned:
      return "integer `" + std::to_string(u.unsigned_value) + "`";
    case Unexpected::Kind::Signed:
      return "integer `" + std::to_string(u.signed_value) + "`";
    case Unexpected::Kind::Float: {
      std::string out = "floating point `";
      // Keeps the shortest form that reads back the same, so 1.0 shows as "1.0" where
      // std::to_string would give "1.000000".
      append_double(out, u.float_value);
      return out + "`";
    }
    case Unexpected::Kind::Str:
      return "string " + debug_quoted(u.text);
    case Unexpected::Kind::Seq:
      return "sequence";
    case Unexpected::Kind::Map:
      return "map";
    case Unexpected::Kind::Bytes:
      return "byte array";
  }
  // Reached only if kind holds none of the listed values.
  return "value";
}

}  // namespace

Failure invalid_type(const Unexpected& found, const Expected& wanted) {
  // Line and column keep their zeros here and in the functions below, which marks the position as
  // unknown until the reader fills it in.
  return Failure{"invalid type: " + describe(found) + ", expected " + wanted.str()};
}

Failure invalid_value(const Unexpected& found, const Expected& wanted) {
  return Failure{"invalid value: " + describe(found) + ", expected " + wanted.str()};
}

Failure invalid_length(std::size_t length, const Expected& wanted) {
  return Failure{"invalid length " + std::to_string(length) + ", expected " + wanted.str()};
}

Failure missing_field(std::string_view key) {
  return Failure{"missing field `" + std::string(key) + "`"};
}

Failure duplicate_field(std::string_view key) {
  return Failure{"duplicate field `" + std::string(key) + "`"};
}

Failure unknown_variant(std::string_view variant, const std::string_view* names,
                        std::size_t count) {
  // The variant is put in as it came, without the escaping that describe gives to strings.
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  // Handled first because names has no element to read in this case.
  if (count == 0) return Failure{out + "there are no variants"};
  out += "expected ";
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  // The wording follows the count: one name stands alone, two are joined as "`full` or `split`",
  // and three or more become "one of `a`, `b`, `c`".
  if (count == 1) {
    out += quoted(names[0]);
  } else if (count == 2) {
    out += quoted(names[0]) + " or " + quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += quoted(names[i]);
    }
  }
  return Failure{out};
}

}  // namespace detail
}  // namespace kivo::json
