#pragma once
// The one error record of the client: a fixed code and a message for people.
#include <string>
#include <string_view>

#include "kivo/json/json.hpp"

namespace kivo::client {

struct AppError {
  std::string code;
  std::string message;

  friend bool operator==(const AppError&, const AppError&) = default;
};

AppError app_error_new(std::string_view code, std::string_view message);
// {"code": ..., "message": ...}
json::Value app_error_to_json(const AppError& error);
// AppError { code: "...", message: "..." }
std::string app_error_debug(const AppError& error);

}  // namespace kivo::client
