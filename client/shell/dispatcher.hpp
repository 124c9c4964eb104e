#pragma once
// The native end of the page's command bridge: `invoke_command_handler` matches a call's name
// byte for byte against the client's 21 commands and runs the command as one task of its own on
// the task runtime. The task reads the arguments by key with the argument readers, runs the body
// with the shared state and answers exactly once: the result as compact JSON, an AppError as the
// object {"code", "message"}, or, for a missing or ill-formed argument, a JSON string of the
// bridge's own that names the key and the command.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/api/http_client.hpp"
#include "kivo/model/command_args.hpp"
#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/context.hpp"
#include "task_runtime.hpp"

namespace kivo::client {

// One answer: `ok` resolves the caller's pending call with the JSON text, otherwise it is
// rejected with it. The text is one compact JSON value.
struct CommandAnswer {
  bool ok = false;
  std::string json;

  static CommandAnswer resolve(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandAnswer reject(std::string json_text) { return {false, std::move(json_text)}; }
  // A rejection with a text of the bridge's own, written as a JSON string.
  static CommandAnswer reject_text(std::string_view text);
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// What every call runs with: the one shared state of the application and the seams of the
// commands. Tasks keep the host alive until they end.
struct CommandHost {
  CommandHost(AppState state, TunnelContext tunnel, HttpClientSettings http, TaskRuntime& runtime)
      : state(std::move(state)), tunnel(std::move(tunnel)), http(http), runtime(runtime) {}

  AppState state;
  TunnelContext tunnel;
  HttpClientSettings http;
  TaskRuntime& runtime;
};

// One call of one of the application's own commands.
struct CommandInvocation {
  std::string name;                            // compared byte for byte
  CommandPayload args;                         // an object of named arguments, normally
  std::function<void(CommandAnswer)> respond;  // called exactly once, from the task's thread
};

// False, touching nothing, when the name is none of the 21 commands. Otherwise the invocation
// moves into a new task and the answer is true at once; nothing waits for the task.
bool invoke_command_handler(const std::shared_ptr<const CommandHost>& host,
                            CommandInvocation& invocation);

// Whether the name is one of the 21 commands.
bool is_command_name(std::string_view name);

// The rejection of a name that no command has: "command <name> not found".
std::string command_not_found_text(std::string_view name);

}  // namespace kivo::client
