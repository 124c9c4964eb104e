#pragma once
// The native end of the page's command bridge: `invoke_command_handler` matches a call's name
// byte for byte against the client's 21 commands and runs the command as one task of its own on
// the task runtime. The task reads the arguments by key with the argument readers, runs the body
// with the shared state and answers exactly once: the result as compact JSON, an AppError as the
// object {"code", "message"}, or, for a missing or ill-formed argument, a JSON string of the
// bridge's own that names the key and the command. Calls and answers are the shell's own types
// (kivo/shell/command_bridge.hpp).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/api/http_client.hpp"
#include "kivo/model/command_args.hpp"
#include "kivo/shell/command_bridge.hpp"
#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/context.hpp"
#include "task_runtime.hpp"

namespace kivo::client {

// What every call runs with: the one shared state of the application and the seams of the
// commands. A host registers it as the application's managed state; tasks keep it alive until
// they end.
struct CommandHost {
  CommandHost(AppState state, TunnelContext tunnel, HttpClientSettings http, TaskRuntime& runtime)
      : state(std::move(state)), tunnel(std::move(tunnel)), http(http), runtime(runtime) {}

  AppState state;
  TunnelContext tunnel;
  HttpClientSettings http;
  TaskRuntime& runtime;
};

// The shell's command dispatcher. False, touching nothing, when the name is none of the 21
// commands (the shell then rejects the call with its not-found text). Otherwise the invocation
// moves into a new task on the host's runtime and the answer is true at once; nothing waits for
// the task, which answers through the invocation's responder. The host is the `CommandHost` of
// the call's managed state.
bool invoke_command_handler(shell::Invocation& call);

// Whether the name is one of the 21 commands.
bool is_command_name(std::string_view name);

}  // namespace kivo::client
