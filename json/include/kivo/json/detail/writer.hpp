#pragma once
// Compact and pretty JSON output. Never throws on content: invalid UTF-8 is written as U+FFFD.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::json {
using Value = nlohmann::json;
}

namespace kivo::json::detail {

// Shortest text that reads back to the same double: "1.0", "0.001", "1e20", "1.5e-7".
void append_double(std::string& out, double value);
// Appends the bytes with invalid UTF-8 sequences replaced by U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);  // null when not finite
  void string(std::string_view text);

  void begin_object() {
    out_ += '{';
    ++depth_;
  }
  void object_key(std::string_view key, bool first);
  void end_object(bool empty) { close('}', empty); }
  void begin_array() {
    out_ += '[';
    ++depth_;
  }
  void array_element(bool first) { separate(first); }
  void end_array(bool empty) { close(']', empty); }

  void value(const Value& value);

  std::string take() { return std::move(out_); }

 private:
  void separate(bool first);
  void close(char bracket, bool empty);

  bool pretty_;
  int depth_ = 0;
  std::string out_;
};

}  // namespace kivo::json::detail
