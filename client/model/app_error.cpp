/*
 * Builds an error from a code and a message and turns it into a JSON object or a debug text.
 */
#include "kivo/model/app_error.hpp"

#include "kivo/json/debug_text.hpp"

namespace kivo::client {

// Both views are copied, so the caller's text need not outlive the call.
AppError app_error_new(std::string_view code, std::string_view message) {
  return AppError{std::string(code), std::string(message)};
}

json::Value app_error_to_json(const AppError& error) {
  json::Value::object_t members;
  members.emplace("code", error.code);
  members.emplace("message", error.message);
  return json::Value(std::move(members));
}

std::string app_error_debug(const AppError& error) {
  return "AppError { code: " + json::debug_quoted(error.code) +
         ", message: " + json::debug_quoted(error.message) + " }";
}

}  // namespace kivo::client
