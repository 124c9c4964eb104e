#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kivo/platform/console.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/system.hpp"

namespace kivo::shell {
namespace {

class SystemProcessControl final : public ProcessControl {
 public:
  void exit(int code) override { exit_process_now(code); }

  std::expected<void, std::string> restart() override {
    const auto program = platform::current_executable_path();
    if (!program) return std::unexpected(std::string("the program's own path is unknown"));
    auto words = platform::command_line_words();
    if (!words.empty()) words.erase(words.begin());
    platform::RunOptions options;
    options.output = platform::OutputMode::Inherit;
    options.hidden = false;
    auto child = platform::system_process_runner().spawn(*program, words, options);
    if (!child) return std::unexpected("could not start the program again: " + child.error());
    exit_process_now(0);
  }
};

}  // namespace

void exit_process_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

ProcessControl& system_process_control() {
  static SystemProcessControl control;
  return control;
}

}  // namespace kivo::shell
