/*
 * Turns the end of an engine's log into text for an error message. exit_suffix asks read_log_tail
 * for the stderr log first and takes stdout only when that tail is empty; a log that is
 * unreadable, not UTF-8 or blank counts as empty.
 */
#include <deque>

#include "engines/engines.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {
constexpr std::size_t kTailLines = 20;
}

std::string read_log_tail(const ServiceContext& ctx, std::string_view log_name) {
  auto bytes = platform::read_file(ctx.runtime / log_name);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return {};
  std::string_view text = *bytes;
  std::deque<std::string_view> lines;
  // A final line feed ends the last line rather than starting an empty one.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A carriage return is dropped only as part of a line ending; an unterminated last line keeps
    // its own here.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    // Dropping the oldest after each push keeps the last twenty: of 25 lines, 6 to 25 remain.
    if (lines.size() > kTailLines) lines.pop_front();
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return std::string(platform::trim(joined));
}

std::string exit_suffix(const ServiceContext& ctx, std::string_view stdout_log,
                        std::string_view stderr_log) {
  if (auto tail = read_log_tail(ctx, stderr_log); !tail.empty()) return ": " + tail;
  if (auto tail = read_log_tail(ctx, stdout_log); !tail.empty()) return ": " + tail;
  return {};
}

}  // namespace kivo::service
