// The real desktop client, driven by script: the program's own start-up (state, plug-ins, the
// dispatcher of the commands, the fixed configuration with the built-in page) in the Linux window
// host, whose evaluate-script call presses the page's buttons and reads what the page shows. Nothing
// in the product knows about this program.
//
//   kivo_e2e_client first|restart <output folder> <kivo-pipe-client> <the client's request file>
//
// Each step may change something outside the client, may press a button, then waits until the
// page shows what the step expects; then the page as read (texts, notice, log lines, the stored
// report queue) goes into <output folder>/<phase>.json and the window into <output folder>/NN-step.png.
// The window is closed after the last step or the first one that timed out, which ends the program
// as a user's close does.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/console.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/shell/client_main.hpp"
#include "webkit_host.hpp"

namespace kivo::e2e {
namespace {

using shell::HostWindow;

// What the page shows, read in one script: the values the steps test and the page's whole text.
constexpr std::string_view kReadPage = R"JS((() => {
  const q = (s) => document.querySelector(s);
  const text = (s) => { const e = q(s); return e ? e.textContent : null; };
  const cells = {};
  for (const cell of document.querySelectorAll(".status-grid > div")) {
    cells[cell.querySelector("span").textContent] = cell.querySelector("strong").textContent;
  }
  const button = q(".connect-button");
  return {
    notice: text(".notice"),
    errorText: text(".error-text"),
    button: button ? button.textContent : null,
    buttonDisabled: button ? button.disabled : null,
    cells,
    logs: Array.from(document.querySelectorAll(".log-panel li"), (li) => li.textContent),
    queue: window.localStorage.getItem("kivovpn.diagnosticReports"),
    text: document.body ? document.body.innerText : ""
  };
})())JS";

constexpr std::string_view kAwaitPaint =
    "window.__e2ePainted = false;"
    "requestAnimationFrame(() => requestAnimationFrame(() => { window.__e2ePainted = true; }));"
    "true";

constexpr std::string_view kPressConnect = "document.querySelector('.connect-button').click(), true";

struct Step {
  std::string name;
  // Done outside the client before the press (the tunnel changed behind the client's back).
  std::function<void()> outside;
  bool press = false;
  // The page shows what the step waits for.
  std::function<bool(const json::Value& page)> done;
  // A connect may wait 30 s on the tunnel service.
  int timeout_ms = 45000;
};

bool has_line(const json::Value& page, std::string_view line) {
  for (const auto& l : page["logs"]) {
    if (l == line) return true;
  }
  return false;
}
std::string cell(const json::Value& page, const char* caption) {
  const auto& cells = page["cells"];
  return cells.contains(caption) && cells[caption].is_string() ? cells[caption].get<std::string>()
                                                                : "";
}
bool settled(const json::Value& page) { return page["buttonDisabled"] == false; }
std::string last_line(const json::Value& page) {
  const auto& logs = page["logs"];
  return logs.is_array() && !logs.empty() ? logs.back().get<std::string>() : "";
}

// Calls `step` on the loop after `ms` milliseconds.
void after(int ms, std::function<void()> step) {
  g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(step)));
}

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::string phase, std::filesystem::path out, std::vector<Step> steps)
      : phase_(std::move(phase)), out_(std::move(out)), steps_(std::move(steps)) {}

  void start(HostWindow& window) {
    window_ = &window;
    next();
  }

 private:
  void next() {
    if (index_ == steps_.size()) return finish();
    Step& step = steps_[index_];
    started_ = std::chrono::steady_clock::now();
    if (step.outside) step.outside();
    if (!step.press) return wait();
    window_->evaluate_script(std::string(kPressConnect),
                             [self = shared_from_this()](std::expected<std::string, std::string> r) {
                               if (!r) self->errors_.push_back("press: " + r.error());
                               self->wait();
                             });
  }

  void wait() {
    window_->evaluate_script(
        std::string(kReadPage), [self = shared_from_this()](std::expected<std::string, std::string> r) {
          json::Value page;
          if (r) {
            if (auto parsed = json::parse_value(*r)) page = std::move(*parsed);
          } else {
            self->errors_.push_back("read: " + r.error());
          }
          const Step& step = self->steps_[self->index_];
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - self->started_)
                                  .count();
          const bool done = page.is_object() && step.done(page);
          if (!done && waited < step.timeout_ms) {
            after(100, [self] { self->wait(); });
            return;
          }
          self->record(std::move(page), done, waited);
        });
  }

  void record(json::Value page, bool done, long long waited_ms) {
    const Step& step = steps_[index_];
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02zu-", index_ + 1);
    const auto shot = out_ / (prefix + step.name + ".png");
    json::Value entry{{"name", step.name}, {"passed", done}, {"waitedMs", waited_ms},
                      {"page", std::move(page)}, {"screenshot", platform::path_to_utf8(shot)}};
    // The screenshot shows the window once the page has painted what it was read with: two
    // animation frames, then a moment for the window to take the frame over.
    window_->evaluate_script(std::string(kAwaitPaint),
                             [self = shared_from_this(), entry = std::move(entry), shot,
                              done](std::expected<std::string, std::string>) mutable {
                               self->await_paint(std::move(entry), shot, done, 30);
                             });
  }

  void await_paint(json::Value entry, std::filesystem::path shot, bool done, int tries) {
    window_->evaluate_script(
        "window.__e2ePainted === true",
        [self = shared_from_this(), entry = std::move(entry), shot = std::move(shot), done,
         tries](std::expected<std::string, std::string> painted) mutable {
          if ((!painted || *painted != "true") && tries > 0) {
            after(100, [self, entry = std::move(entry), shot = std::move(shot), done,
                        tries]() mutable { self->await_paint(std::move(entry), shot, done, tries - 1); });
            return;
          }
          after(400, [self, entry = std::move(entry), shot = std::move(shot), done]() mutable {
            self->shoot(std::move(entry), shot, done);
          });
        });
  }

  void shoot(json::Value entry, const std::filesystem::path& shot, bool done) {
    if (auto saved = window_->save_screenshot(shot); !saved) {
      errors_.push_back("screenshot: " + saved.error());
    }
    steps_seen_.push_back(std::move(entry));
    ++index_;
    if (!done) return finish();
    next();
  }

  void finish() {
    json::Value steps = json::Value::array();
    for (auto& s : steps_seen_) steps.push_back(std::move(s));
    json::Value errors = json::Value::array();
    for (auto& e : errors_) errors.push_back(e);
    const json::Value report{{"phase", phase_}, {"steps", std::move(steps)},
                             {"errors", std::move(errors)}};
    if (auto written = platform::write_file_atomic(out_ / (phase_ + ".json"),
                                                   json::dump_pretty(report));
        !written) {
      platform::write_standard_error("cannot write the observations: " + written.error() + "\n");
    }
    window_->close();
  }

  std::string phase_;
  std::filesystem::path out_;
  std::vector<Step> steps_;
  HostWindow* window_ = nullptr;
  std::size_t index_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::vector<json::Value> steps_seen_;
  std::vector<std::string> errors_;
};

// Asks the running tunnel service directly over its pipe, as another program on the machine could.
std::function<void()> ask_service(std::filesystem::path pipe_client, std::string request) {
  return [pipe_client = std::move(pipe_client), request = std::move(request)] {
    // The service makes a fresh pipe instance after each client; try again between two.
    for (int i = 0; i < 100; ++i) {
      auto ran = platform::system_process_runner().run(pipe_client, {request}, {});
      if (ran && ran->status.success()) return;
      g_usleep(50 * 1000);
    }
    platform::write_standard_error("the tunnel service did not answer " + request + "\n");
  };
}

std::vector<Step> first_run(const std::filesystem::path& pipe_client,
                            const std::filesystem::path& request_file) {
  const auto idle = [](const json::Value& p) { return cell(p, "Status") == "Idle"; };
  const auto connected = [](const json::Value& p) { return cell(p, "Status") == "Connected"; };
  std::vector<Step> steps;
  steps.push_back({"startup", {}, false, [idle](const json::Value& p) {
                     return settled(p) && idle(p) && p["notice"] == "Completed" &&
                            has_line(p, "Client ready");
                   }});
  steps.push_back({"connected", {}, true, [connected](const json::Value& p) {
                     return settled(p) && connected(p) && p["notice"] == "Completed" &&
                            last_line(p) == "Connected";
                   }});
  // The tunnel goes down and comes up again behind the client's back: the page's poll follows.
  steps.push_back({"poll-dropped", ask_service(pipe_client, R"({"command":"disconnect"})"), false,
                   idle});
  steps.push_back({"poll-restored",
                   ask_service(pipe_client,
                               json::dump_compact(json::Value{
                                   {"command", "connect"},
                                   {"requestPath", platform::path_to_utf8(request_file)}})),
                   false, connected});
  steps.push_back({"disconnected", {}, true, [idle](const json::Value& p) {
                     return settled(p) && idle(p) && last_line(p) == "Disconnected";
                   }});
  // The configuration call gets no answer: the notice shows the failure, and the report leaves the
  // queue once the back end took it.
  steps.push_back({"connect-failed", {}, true, [](const json::Value& p) {
                     return settled(p) && p["notice"].is_string() && p["notice"] != "Completed" &&
                            last_line(p).starts_with("Connection failed: ") &&
                            p["queue"].is_null();
                   }});
  steps.push_back({"reconnected", {}, true, [connected](const json::Value& p) {
                     return settled(p) && connected(p) && last_line(p) == "Connected";
                   }});
  return steps;
}

std::vector<Step> restart_run() {
  std::vector<Step> steps;
  steps.push_back({"restart", {}, false, [](const json::Value& p) {
                     return settled(p) && cell(p, "Status") == "Connected" &&
                            p["notice"] == "Completed" && has_line(p, "Client ready");
                   }});
  return steps;
}

int run(int argc, char** argv) {
  platform::attach_standard_streams();
  if (argc != 5) {
    platform::write_standard_error(
        "usage: kivo_e2e_client first|restart OUTPUT PIPE-CLIENT REQUEST-FILE\n");
    return 64;
  }
  const std::string phase = argv[1];
  const std::filesystem::path out = argv[2];
  std::vector<Step> steps = phase == "first" ? first_run(argv[3], argv[4]) : restart_run();
  auto driver = std::make_shared<Driver>(phase, out, std::move(steps));

  shell::StartupParts parts = shell::product_startup();
  parts.run = [driver](shell::App& app) {
    shell::WebKitHostOptions options;
    options.on_page_loaded = [driver](HostWindow& window) { driver->start(window); };
    return shell::make_webkit_host(std::move(options))->run(app);
  };
  return shell::client_main(parts);
}

}  // namespace
}  // namespace kivo::e2e

int main(int argc, char** argv) {
  return kivo::e2e::run(argc, argv);
}
