#pragma once
// The seam between the window host and the command dispatcher: one call from the page (a name and
// its JSON arguments) and exactly one answer back to the page's pending promise.
//
// The dispatcher is a plain function of this shape:
//
//   bool invoke_command_handler(kivo::shell::Invocation& call);
//
// It answers false, touching nothing, when the name is none of its commands (the shell then rejects
// the call with its not-found text). Otherwise it moves the invocation into a task of its own and
// answers true at once; the task answers through `call.respond`, from any thread, and reaches the
// application's shared state through `call.state<T>()`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "kivo/json/json.hpp"

namespace kivo::shell {

// One answer. `ok` resolves the page's promise with the JSON text, otherwise the promise rejects
// with it. The text is one compact JSON value: a result written by its record's writer (so keys
// keep their record order), an error object, or a JSON string of the shell's own.
struct Answer {
  bool ok = false;
  std::string json;

  static Answer resolve(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer reject(std::string json_text) { return {false, std::move(json_text)}; }
  // A rejection with a text of the shell's own, written as a JSON string.
  static Answer reject_text(std::string_view text);
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Delivers the answer of one call. Copies share the call: the first answer is delivered and later
// ones are dropped; a call whose every copy is dropped unanswered is rejected with a text of the
// shell's, so no promise of the page waits forever. Callable from any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Answer)> deliver);

  void operator()(Answer answer) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The application's managed state: one shared value per type, registered at start-up before the
// window exists and handed to commands by type.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // The registered value of that type; null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// One call of one of the application's own commands.
struct Invocation {
  std::string name;   // compared byte for byte
  json::Value args;   // what the page passed (an object, normally; anything else has no keys)
  Responder respond;  // exactly one answer
  std::shared_ptr<const ManagedState> managed;

  template <class T>
  std::shared_ptr<T> state() const {
    return managed ? managed->get<T>() : nullptr;
  }
};

using CommandHandler = std::function<bool(Invocation& call)>;

// The shell's rejection for a name that no handler took: a text that names the command.
std::string command_not_found_text(std::string_view name);

}  // namespace kivo::shell
