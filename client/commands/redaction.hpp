#pragma once
// Problem reports: the report object sent to the back end, and the redaction of its diagnostics.
#include <string>
#include <string_view>
#include <utility>

#include "kivo/json/json.hpp"
#include "kivo/model/command_args.hpp"

namespace kivo::client {

// What a sensitive entry's value becomes, whatever it held.
inline constexpr std::string_view kRedactedMarker = "[redacted]";

// True when the key, with its ASCII capitals made small, contains "token", "privatekey",
// "password", "secret", "link", "authorization" or "config" anywhere.
bool is_sensitive_key(std::string_view key);

// The value with every object entry under a sensitive key replaced by the marker, at any depth;
// arrays are walked element by element, texts and other scalars are never searched.
json::Value redact_json_value(json::Value value);

// One object entry: the marker in place of the value when the key is sensitive, else the value
// redacted. The key never changes.
std::pair<std::string, json::Value> redact_json_entry(std::string key, json::Value value);

// The report object: `platform`, `appVersion`, `transport` (its text or null), `node` (or null),
// `stage` and `message` as given, and `diagnostics` redacted. Only `diagnostics` is redacted.
json::Value build_problem_report(const ProblemReportInput& input);

}  // namespace kivo::client
