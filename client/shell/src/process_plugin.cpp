/*
 * Answers the commands "exit" and "restart" by handing them to a ProcessControl on a spawned task.
 * When handle returns true the call was taken, and its answer comes at once for bad arguments and
 * otherwise from the task; false means that the command is not one of its own and nothing was
 * answered.
 */
#include "kivo/shell/plugins.hpp"

#include <limits>
#include <utility>

namespace kivo::shell {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  ProcessPlugin(ProcessControl& control, TaskSpawner spawn)
      : control_(control), spawn_(std::move(spawn)) {}

  std::string_view name() const override { return "process"; }

  bool handle(PluginCall& call) override {
    if (call.command == "exit") {
      auto code = call.args.is_object() ? call.args.find("code") : call.args.end();
      // Type and range are checked before the cast to int: 2147483647 passes, while 2147483648,
      // 1.0 and "1" are refused. Arguments that are no object count as a missing key.
      if (!call.args.is_object() || code == call.args.end() || !code->is_number_integer() ||
          code->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
          code->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
        call.respond(Answer::reject_text(invalid_args_text(
            call.key, "code",
            code == call.args.end() ? "missing required key code" : "expected a 32-bit integer")));
        return true;
      }
      // Captures the control and the responder but not the plug-in, so the task does not depend on
      // the plug-in's lifetime; the control has to outlive the task.
      spawn_([&control = control_, exit_code = static_cast<int>(code->get<std::int64_t>()),
              respond = std::move(call.respond)] {
        control.exit(exit_code);
        // Reached only with a control whose exit returns; SystemProcessControl ends the process
        // first.
        respond(Answer::resolve("null"));
      });
      return true;
    }
    if (call.command == "restart") {
      spawn_([&control = control_, respond = std::move(call.respond)] {
        auto restarted = control.restart();
        respond(restarted ? Answer::resolve("null") : Answer::reject_text(restarted.error()));
      });
      return true;
    }
    return false;
  }

 private:
  ProcessControl& control_;
  TaskSpawner spawn_;
};

}  // namespace

std::shared_ptr<Plugin> make_process_plugin(ProcessControl& control, TaskSpawner spawn) {
  return std::make_shared<ProcessPlugin>(control, std::move(spawn));
}

}  // namespace kivo::shell
