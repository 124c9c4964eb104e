// The non-template public entry points.
#include "kivo/json/json.hpp"

namespace kivo::json {

std::expected<Value, std::string> parse_value(std::string_view text) {
  return read_text<Value>(text);
}

std::string dump_compact(const Value& value) {
  detail::Writer w(false);
  w.value(value);
  // take() moves the finished text out; the writer is local, so the next call starts with empty
  // text and depth zero.
  return w.take();
}

std::string dump_pretty(const Value& value) {
  detail::Writer w(true);
  w.value(value);
  return w.take();
}

}  // namespace kivo::json
