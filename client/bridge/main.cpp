// kivo-client-bridge: the client's command dispatcher without a window, for tests and for
// scripting the client. It loads the state as the client's start-up does, then reads one
// invocation per line on standard input,
//
//   {"id":<any JSON>,"cmd":"<name>","args":<JSON>}
//
// and writes one compact line per answer on standard output, in the order the calls finish:
//
//   {"id":<same>,"ok":<result>}   or   {"id":<same>,"err":<rejection>}
//
// A line that is not such an object is answered {"id":null,"err":"<why>"}; blank lines are
// passed over. At the end of input it waits for every pending answer and exits with 0.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatcher.hpp"
#include "kivo/json/json.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/platform/console.hpp"
#include "kivo/shell/build_settings.hpp"
#include "kivo/shell/permissions.hpp"
#include "kivo/tunnel/load_state.hpp"
#include "task_runtime.hpp"

namespace kivo::client {
namespace {

constexpr int kStartupFailureExitCode = 101;
constexpr std::string_view kMainWindowLabel = "main";

// Writes whole answer lines, one at a time, and counts the calls still to answer.
class AnswerWriter {
 public:
  void write(const json::Value& id, const shell::Answer& answer) {
    std::string line = "{\"id\":" + json::dump_compact(id) + (answer.ok ? ",\"ok\":" : ",\"err\":");
    line += answer.json;
    line += "}\n";
    std::lock_guard lock(mutex_);
    platform::write_standard_output(line);
  }
  void refuse_line(std::string_view why) { write(json::Value(), shell::Answer::reject_text(why)); }

  void begin_call() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void end_call() {
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    idle_.notify_all();
  }
  void wait_for_pending() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

// The shell's plug-in commands ("plugin:opener|open_url", ...) pass the page permissions as a call
// from the local page in the window "main". This host carries none of the plug-ins, so a call
// that the permissions allow is then answered as the shell answers a plug-in it does not have.
shell::Answer plugin_call_answer(const shell::PermissionSet& permissions, std::string_view key) {
  auto allowed = shell::check_permission(
      permissions, {key, kMainWindowLabel, kMainWindowLabel, shell::PageOrigin::Local});
  if (!allowed) return shell::Answer::reject_text(allowed.error());
  return shell::Answer::reject_text(shell::command_not_found_text(key));
}

// One input line: a call handed to the dispatcher, or the reason it is none.
void handle_line(std::string_view line, const std::shared_ptr<const shell::ManagedState>& managed,
                 const shell::PermissionSet& permissions,
                 const std::shared_ptr<AnswerWriter>& out) {
  auto parsed = json::parse_value(line);
  if (!parsed) return out->refuse_line("the line is not JSON: " + parsed.error());
  if (!parsed->is_object()) return out->refuse_line("the line is not a JSON object");
  const auto id = parsed->find("id");
  if (id == parsed->end()) return out->refuse_line("the line has no key `id`");
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    return out->refuse_line("the line has no key `cmd` holding a JSON string");
  }
  const auto args = parsed->find("args");
  if (args == parsed->end()) return out->refuse_line("the line has no key `args`");

  const std::string& name = cmd->get_ref<const std::string&>();
  if (shell::is_plugin_command(name)) {
    return out->write(*id, plugin_call_answer(permissions, name));
  }

  out->begin_call();
  shell::Invocation call{name, std::move(*args),
                         shell::Responder([out, id = *id](shell::Answer answer) {
                           out->write(id, answer);
                           out->end_call();
                         }),
                         managed};
  if (!invoke_command_handler(call)) {
    call.respond(shell::Answer::reject_text(shell::command_not_found_text(name)));
  }
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Lines of standard input, read raw; a line end is "\n" with an optional "\r" before it.
class LineReader {
 public:
  std::optional<std::string> next() {
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) break;
      char chunk[64 * 1024];
      const std::size_t n = platform::read_standard_input(chunk, sizeof chunk);
      if (n == 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, n);
      }
    }
    if (buffer_.empty()) return std::nullopt;
    std::string last = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    if (last.ends_with('\r')) last.pop_back();
    return last;
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

int bridge_main() {
  platform::attach_standard_streams();
  TunnelContext tunnel = system_tunnel_context();
  auto state = load_state(tunnel);
  if (!state) {
    platform::write_standard_error("failed to load app state: " + app_error_debug(state.error()) +
                                   "\n");
    return kStartupFailureExitCode;
  }

  TaskRuntime runtime;
  auto managed = std::make_shared<shell::ManagedState>();
  managed->manage(std::make_shared<CommandHost>(std::move(*state), std::move(tunnel),
                                                HttpClientSettings{}, runtime));
  const shell::PermissionSet permissions =
      shell::build_permission_set(shell::build_settings::kTelegramLinkHost);
  auto out = std::make_shared<AnswerWriter>();
  LineReader in;
  while (auto line = in.next()) {
    if (is_blank(*line)) continue;
    handle_line(*line, managed, permissions, out);
  }
  out->wait_for_pending();
  return 0;
}

}  // namespace
}  // namespace kivo::client

int main() {
  return kivo::client::bridge_main();
}
