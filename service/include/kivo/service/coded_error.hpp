#pragma once
// The error value of the split driver, WFP and Wintun operations: an upper-case snake-case code
// and a message. As a plain error text it reads "CODE: message".
#include <string>

namespace kivo::service {

struct CodedError {
  std::string code;
  std::string message;

  std::string text() const { return code + ": " + message; }
  friend bool operator==(const CodedError&, const CodedError&) = default;
};

}  // namespace kivo::service
