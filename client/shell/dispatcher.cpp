/*
 * Finds a page call's name in a fixed table and runs the matching row as a task on the host's
 * runtime. Lookup and the check for a host happen on the calling thread, while argument reading,
 * the command body and the reply happen inside the task. A row hands its body's result to answer,
 * which picks the result_json overload for that type and wraps the text as a resolve or a reject.
 * The arguments and the responder are moved out of the invocation into the task, so the caller
 * must not use them once a task has been started.
 */
#include "dispatcher.hpp"

#include <array>
#include <utility>

#include "kivo/commands/commands.hpp"
#include "kivo/json/json.hpp"
#include "kivo/model/account.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/model/connections.hpp"
#include "kivo/model/telegram_proxies.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/tunnel/app_catalog.hpp"

namespace kivo::client {
namespace {

using shell::Answer;

// The results' writers: each record by its own field table, in declaration order.
std::string result_json(const AuthResponse& r) {
  return auth_response_to_json(r);
}
std::string result_json(const ConfigResponse& r) {
  return config_response_to_json(r);
}
std::string result_json(const TunnelStatus& r) {
  return tunnel_status_to_json(r);
}
std::string result_json(const ClientCache& r) {
  return client_cache_to_json(r);
}
std::string result_json(const AvailableConnectionsResponse& r) {
  return available_connections_to_json(r);
}
std::string result_json(const RedeemResponse& r) {
  return redeem_response_to_json(r);
}
std::string result_json(const TelegramProxyResponse& r) {
  return telegram_proxies_to_json(r);
}
std::string result_json(const std::vector<SplitTunnelRule>& r) {
  return split_rules_to_json(r);
}
std::string result_json(const std::vector<AppCatalogEntry>& r) {
  return app_catalog_to_json(r);
}
std::string result_json(const json::Value& r) {
  return json::dump_compact(r);
}
// A new result type needs its own overload: a number or pointer without one would convert to bool
// and be written as true or false. Overloads must also stand above the answer templates, which
// look them up from where they are defined.
std::string result_json(bool r) {
  return r ? "true" : "false";
}

template <class T>
Answer answer(const std::expected<T, AppError>& result) {
  // The error goes out as a JSON object, unlike reject_text, which carries a plain text.
  if (!result) return Answer::reject(json::dump_compact(app_error_to_json(result.error())));
  return Answer::resolve(result_json(*result));
}
// Taken by bodies that return a plain value. For a std::expected with an AppError the overload
// above is more specialized and wins, so a failure is never passed to result_json.
template <class T>
Answer answer(const T& result) {
  return Answer::resolve(result_json(result));
}

// One call inside its task: the command's name, what the page sent, and what the body runs with.
struct Call {
  std::string_view name;
  // Refers to the arguments held by the running task, so a Call must not outlive that task.
  const CommandPayload& args;
  CommandContext ctx;
  // A copy of the host's state member, made for each call.
  AppState state;
};

// Runs the body with the argument when it reads, else answers the bridge's refusal text.
template <class Arg, class Body>
Answer with_argument(const std::expected<Arg, std::string>& arg, Body&& body) {
  if (!arg) return Answer::reject_text(arg.error());
  // The body receives a reference into the argument's result. That stays valid even when the
  // caller passed a temporary, because the body finishes before the caller's return statement
  // does.
  return std::forward<Body>(body)(*arg);
}

using Runner = Answer (*)(Call&);

struct Command {
  std::string_view name;
  // A plain function pointer, so a row's lambda cannot capture anything and reaches all it needs
  // through the Call. This is what lets the table be constexpr.
  Runner run;
};

// The 21 commands. Arguments are read in the order of the command's parameters: the first one
// that fails ends the call before the body runs, and later ones are not looked at.
constexpr std::array<Command, 21> kCommands{{
    {"authenticate_device", [](Call& c) { return answer(authenticate_device(c.ctx, c.state)); }},
    {"validate_session", [](Call& c) { return answer(validate_session(c.ctx, c.state)); }},
    {"fetch_config", [](Call& c) { return answer(fetch_config(c.ctx, c.state)); }},
    {"connect_tunnel", [](Call& c) { return answer(connect_tunnel(c.ctx, c.state)); }},
    {"disconnect_tunnel", [](Call& c) { return answer(disconnect_tunnel(c.ctx, c.state)); }},
    {"get_tunnel_status", [](Call& c) { return answer(get_tunnel_status(c.ctx)); }},
    {"reapply_split_tunnel_policy",
     [](Call& c) { return answer(reapply_split_tunnel_policy(c.ctx, c.state)); }},
    {"get_app_state", [](Call& c) { return answer(get_app_state(c.ctx, c.state)); }},
    {"list_connections",
     [](Call& c) {
       return with_argument(
           parse_connection_filter(c.name, "filter", c.args),
           [&](const ConnectionFilter& filter) { return answer(list_connections(c.ctx, filter)); });
     }},
    {"select_connection",
     [](Call& c) {
       // With two parameters, the first is checked by hand and the second by with_argument. If
       // selectedTransport and selectedNode are both bad, the refusal is the one for
       // selectedTransport.
       auto transport = parse_transport_selection_argument(c.name, "selectedTransport", c.args);
       if (!transport) return Answer::reject_text(transport.error());
       return with_argument(parse_node_selection_argument(c.name, "selectedNode", c.args),
                            [&](const NodeSelection& node) {
                              // Capturing the transport by reference works because with_argument
                              // runs this lambda at once, while the local result is still alive.
                              return answer(select_connection(c.ctx, c.state, *transport, node));
                            });
     }},
    {"set_tunnel_mode",
     [](Call& c) {
       return with_argument(
           tunnel_mode_argument(c.name, "tunnelMode", c.args),
           [&](TunnelMode mode) { return answer(set_tunnel_mode(c.ctx, c.state, mode)); });
     }},
    {"redeem_subscription_code",
     [](Call& c) {
       return with_argument(text_argument(c.name, "code", c.args), [&](const std::string& code) {
         return answer(redeem_subscription_code(c.ctx, c.state, code));
       });
     }},
    {"claim_pending_partner_attribution",
     [](Call& c) { return answer(claim_pending_partner_attribution(c.ctx, c.state)); }},
    {"list_split_tunnel_rules",
     [](Call& c) { return answer(list_split_tunnel_rules(c.ctx, c.state)); }},
    {"add_split_tunnel_rule",
     [](Call& c) {
       // Read before mode to keep the parameter order; a bad path ends the call without looking at
       // the mode.
       auto path = text_argument(c.name, "appPath", c.args);
       if (!path) return Answer::reject_text(path.error());
       return with_argument(split_tunnel_mode_argument(c.name, "mode", c.args),
                            [&](SplitTunnelMode mode) {
                              return answer(add_split_tunnel_rule(c.ctx, c.state, *path, mode));
                            });
     }},
    {"update_split_tunnel_rule",
     [](Call& c) {
       return with_argument(parse_split_tunnel_rule_argument(c.name, "rule", c.args),
                            [&](const SplitTunnelRule& rule) {
                              return answer(update_split_tunnel_rule(c.ctx, c.state, rule));
                            });
     }},
    {"remove_split_tunnel_rule",
     [](Call& c) {
       return with_argument(text_argument(c.name, "ruleId", c.args), [&](const std::string& id) {
         return answer(remove_split_tunnel_rule(c.ctx, c.state, id));
       });
     }},
    {"refresh_app_catalog", [](Call& c) { return answer(refresh_app_catalog(c.ctx, c.state)); }},
    {"set_app_catalog_vpn",
     [](Call& c) {
       // Same order rule: the path is settled before enabled is read.
       auto path = text_argument(c.name, "appPath", c.args);
       if (!path) return Answer::reject_text(path.error());
       return with_argument(bool_argument(c.name, "enabled", c.args), [&](bool enabled) {
         return answer(set_app_catalog_vpn(c.ctx, c.state, *path, enabled));
       });
     }},
    {"list_telegram_proxies",
     [](Call& c) { return answer(list_telegram_proxies(c.ctx, c.state)); }},
    {"send_problem_report",
     [](Call& c) {
       return with_argument(parse_problem_report_input(c.name, "input", c.args),
                            [&](const ProblemReportInput& input) {
                              return answer(send_problem_report(c.ctx, c.state, input));
                            });
     }},
}};

// A linear scan that compares whole names, case included. The returned pointer leads into the
// static table, so it stays valid for the life of the program and a task may keep it.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

bool is_command_name(std::string_view name) {
  return find_command(name) != nullptr;
}

bool invoke_command_handler(shell::Invocation& invocation) {
  const Command* command = find_command(invocation.name);
  // Returns before anything is moved out of the invocation, so the caller can still reject the
  // call itself.
  if (command == nullptr) return false;
  std::shared_ptr<const CommandHost> host = invocation.state<CommandHost>();
  // No task can be started without a host, as the runtime belongs to it. The call is answered
  // here, and true tells the shell that the name was known; returning false would make it reject a
  // call that already has its answer.
  if (!host) {
    invocation.respond(Answer::reject_text("command " + std::string(command->name) +
                                           " cannot run: the client state is not loaded"));
    return true;
  }
  // The task captures the host itself, which keeps the state, tunnel and HTTP settings alive until
  // it ends. It must not refer to the invocation, which may be gone by the time it runs.
  host->runtime.spawn([host, command, args = CommandPayload(std::move(invocation.args)),
                       respond = std::move(invocation.respond)]() {
    // Declared outside the try so that the reply is sent after it. If respond were called inside
    // and threw, the handler would go on to answer a second time.
    Answer result;
    try {
      // The name comes from the table entry, not from the invocation.
      Call c{command->name, args, CommandContext{host->tunnel, host->http}, host->state};
      result = command->run(c);
    } catch (...) {
      // Bodies return their failures; this only keeps the caller from waiting forever.
      result = Answer::reject_text("command " + std::string(command->name) +
                                   " failed unexpectedly");
    }
    respond(std::move(result));
  });
  // Means only that the call was taken on; success or failure reaches the page through the
  // responder.
  return true;
}

}  // namespace kivo::client
