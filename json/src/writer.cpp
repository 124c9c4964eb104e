// Output: escaping, number texts and the two layouts.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kivo/json/detail/writer.hpp"
#include "kivo/platform/utf8.hpp"

namespace kivo::json::detail {
namespace {

// Length of the well-formed UTF-8 sequence at p, or minus the length of its maximal ill-formed
// prefix (at least one byte), so that each such prefix becomes one U+FFFD.
int utf8_step(const unsigned char* p, const unsigned char* end) {
  const platform::Utf8Decoded d = platform::decode_utf8(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
  return d.valid ? static_cast<int>(d.length) : -static_cast<int>(d.length);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// 0: unchanged; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 128> make_escapes() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 128> kEscape = make_escapes();

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int n = utf8_step(p, end);
    if (n < 0) return false;
    p += n;
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* run = p;
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int n = utf8_step(p, end);
    if (n > 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += kReplacement;
    p += -n;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
  char buf[40];
  const auto result =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', result.ptr - buf));
  char digits[24];
  int length = 0;
  for (const char* p = buf; p != e; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, result.ptr, exp10);
  // value = digits * 10^k, with 10^(kk-1) <= value < 10^kk.
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    out += 'e';
    char exp_text[8];
    const auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, kk - 1).ptr;
    out.append(exp_text, exp_end);
  }
}

void Writer::integer(std::int64_t value) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::floating(double value) {
  if (std::isfinite(value)) {
    append_double(out_, value);
  } else {
    out_ += "null";
  }
}

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  auto flush = [&] {
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const char escape = kEscape[c];
      if (escape == 0) {
        ++p;
        continue;
      }
      flush();
      out_ += '\\';
      if (escape == 'u') {
        out_ += "u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      } else {
        out_ += escape;
      }
      run = ++p;
      continue;
    }
    const int n = utf8_step(p, end);
    if (n > 0) {
      p += n;
      continue;
    }
    flush();
    out_ += kReplacement;
    p += -n;
    run = p;
  }
  flush();
  out_ += '"';
}

void Writer::separate(bool first) {
  if (!first) out_ += ',';
  if (pretty_) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
}

void Writer::object_key(std::string_view key, bool first) {
  separate(first);
  string(key);
  out_ += pretty_ ? ": " : ":";
}

void Writer::close(char bracket, bool empty) {
  --depth_;
  if (pretty_ && !empty) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_ += bracket;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      null();
      return;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      integer(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      floating(v.get<double>());
      return;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      const auto& items = v.get_ref<const Value::array_t&>();
      begin_array();
      bool first = true;
      for (const Value& item : items) {
        array_element(first);
        first = false;
        value(item);
      }
      end_array(items.empty());
      return;
    }
    case Value::value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      begin_object();
      bool first = true;
      for (const auto& [key, member] : members) {
        object_key(key, first);
        first = false;
        value(member);
      }
      end_object(members.empty());
      return;
    }
    case Value::value_t::binary: {
      const auto& bytes = v.get_binary();
      begin_array();
      bool first = true;
      for (const std::uint8_t b : bytes) {
        array_element(first);
        first = false;
        unsigned_integer(b);
      }
      end_array(bytes.empty());
      return;
    }
  }
}

}  // namespace kivo::json::detail
