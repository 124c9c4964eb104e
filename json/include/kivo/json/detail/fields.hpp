/*
 * Carries the public read, write and enumeration calls over to the codecs, and is where a Failure
 * thrown while reading stops being an exception and becomes the error text of a std::expected.
 */
#pragma once
// Bodies of the public templates declared in kivo/json/json.hpp.
#include <expected>

#include "kivo/json/detail/codec.hpp"

namespace kivo::json {

template <class E>
std::string_view enum_name(E value) {
  return detail::Codec<E>::name_of(value);
}

// An unknown name gives nullopt and no error text.
template <class E>
std::optional<E> enum_from_name(std::string_view text) {
  return detail::Codec<E>::lookup(text);
}

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  try {
    // Only Failure is turned into a result; other exceptions, such as std::bad_alloc, pass on to
    // the caller.
    return detail::decode_text<T>(text);
  } catch (const detail::Failure& failure) {
    return std::unexpected(detail::format_failure(failure));
  }
}

// Bytes are read by the same rules; every string must be valid UTF-8.
template <class T>
std::expected<T, std::string> read_bytes(std::string_view bytes) {
  return read_text<T>(bytes);
}

template <class T>
std::expected<T, std::string> read_value(const Value& value) {
  try {
    return detail::decode_value<T>(value);
  } catch (const detail::Failure& failure) {
    // A generic value has no text position, so the message comes without a line and column.
    return std::unexpected(detail::format_failure(failure));
  }
}

template <class T>
std::string write_compact(const T& record) {
  return detail::encode(record, false);
}

template <class T>
std::string write_pretty(const T& record) {
  return detail::encode(record, true);
}

template <class T>
Value to_value(const T& record) {
  return detail::encode_value(record);
}

}  // namespace kivo::json
