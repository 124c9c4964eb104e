// Redaction of problem-report diagnostics by key.
#include "redaction.hpp"

#include <array>
#include <vector>

#include "kivo/model/enums.hpp"

namespace kivo::client {
namespace {

// These must stay in small letters: is_sensitive_key folds the key but not the fragments, so one
// with a capital would never match.
constexpr std::array<std::string_view, 7> kSensitiveFragments{
    "token", "privatekey", "password", "secret", "link", "authorization", "config"};

// Redacts in place. The walk keeps its own list of values still to visit, so no nesting depth
// can exhaust the stack.
void redact_in_place(json::Value& root) {
  // The pointers stay valid during the walk because it only overwrites values and never adds or
  // removes an element or entry.
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value& value = *pending.back();
    pending.pop_back();
    if (value.is_array()) {
      for (auto& element : value) pending.push_back(&element);
    } else if (value.is_object()) {
      for (auto entry = value.begin(); entry != value.end(); ++entry) {
        if (is_sensitive_key(entry.key())) {
          // The whole value goes, nested objects and arrays included. It is not queued, so no
          // pointer into the replaced content is left in the list.
          entry.value() = kRedactedMarker;
        } else {
          pending.push_back(&entry.value());
        }
      }
    }
  }
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    // Only the bytes A to Z change, whatever the locale. "AppConfigPath" becomes "appconfigpath"
    // and matches "config"; since a match may sit anywhere, "blinking" matches "link" too.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view fragment : kSensitiveFragments) {
    if (folded.find(fragment) != std::string::npos) return true;
  }
  return false;
}

json::Value redact_json_value(json::Value value) {
  redact_in_place(value);
  return value;
}

std::pair<std::string, json::Value> redact_json_entry(std::string key, json::Value value) {
  // The key is tested before it is moved into the pair, as the test needs its text.
  if (is_sensitive_key(key)) return {std::move(key), json::Value(kRedactedMarker)};
  return {std::move(key), redact_json_value(std::move(value))};
}

json::Value build_problem_report(const ProblemReportInput& input) {
  json::Value report = json::Value::object();
  report["platform"] = input.platform;
  report["appVersion"] = input.appVersion;
  // A missing transport or node becomes null rather than being left out, so the report has the
  // same keys each time.
  report["transport"] = input.transport ? transport_to_json(*input.transport) : json::Value();
  report["node"] = input.node ? json::Value(*input.node) : json::Value();
  report["stage"] = input.stage;
  report["message"] = input.message;
  report["diagnostics"] = redact_json_value(input.diagnostics);
  return report;
}

}  // namespace kivo::client
