/*
 * Supplies the shared run options for external tools and the text helpers applied to their output.
 * The options differ only in whether output is captured or discarded.
 */
#include "common/common.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {

platform::RunOptions captured_run() {
  platform::RunOptions options;
  options.stdin_mode = platform::StdinMode::Null;
  options.output = platform::OutputMode::Capture;
  options.hidden = true;
  options.timeout = kToolTimeout;
  return options;
}

platform::RunOptions quiet_run() {
  // Starts from captured_run, so the time-out applies here too; a caller starting a long-lived
  // process must reset it.
  platform::RunOptions options = captured_run();
  options.output = platform::OutputMode::Discard;
  return options;
}

std::string output_text(std::string_view bytes) {
  return std::string(platform::trim(platform::utf8_lossy(bytes)));
}

// The lines are views into the text, which must outlive them. "a\r\n\r\nb\n" gives "a", "" and
// "b": inner empty lines stay, and the final newline adds none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // Changes a to z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
  // intact.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kivo::service
