// The running processes on POSIX: a JSON fixture, else /proc (see running_processes.hpp).
#include "kivo/platform/running_processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "fixture.hpp"

namespace kivo::platform {
namespace {

// Splits on both slash kinds, so fixture paths in either style work: "/usr/bin/foo" has its last
// slash at 8 and gives "foo". A path without a slash comes back whole, one ending in a slash gives
// an empty name.
std::string last_component(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> exe_target(const std::string& dir) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target silently and adds no terminator, so a full buffer counts as
  // failure: at most 4095 bytes are accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  // Linux appends this to the link text once the executable has been unlinked; without the trim it
  // would end up in the process name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

std::expected<std::vector<ProcessImage>, std::string> from_proc() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::unexpected(std::string("cannot read /proc"));
  std::vector<ProcessImage> out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name(e->d_name);
    // Only all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto path = exe_target("/proc/" + std::string(name));
    if (!path) continue;  // a kernel thread, or another user's process
    // Braced initializers run left to right, so the name is taken from the path before the path is
    // moved away.
    out.push_back({static_cast<std::uint32_t>(std::stoul(std::string(name))),
                   last_component(*path), std::move(*path)});
  }
  return out;
}

class StandinProcesses final : public ProcessList {
 public:
  std::expected<std::vector<ProcessImage>, std::string> running_processes() override {
    // A non-empty variable replaces /proc entirely, even when the fixture then yields no
    // processes.
    if (!get_env_utf8("KIVO_PROCESS_FIXTURE").value_or("").empty()) {
      const auto fixture = posix::read_fixture("KIVO_PROCESS_FIXTURE");
      std::vector<ProcessImage> out;
      if (!fixture.is_object()) return out;
      if (fixture.value("fail", false)) {
        return std::unexpected(std::string("the process table cannot be read"));
      }
      const auto processes = fixture.value("processes", nlohmann::json::array());
      if (!processes.is_array()) return out;
      for (const auto& p : processes) {
        // Entries without a string image are skipped; a missing pid becomes 0, and a missing name
        // is taken from the path.
        if (!p.is_object() || !p.contains("image") || !p["image"].is_string()) continue;
        ProcessImage image;
        image.pid = p.value("pid", 0u);
        image.path = p["image"].get<std::string>();
        image.name = p.contains("name") && p["name"].is_string() ? p["name"].get<std::string>()
                                                                 : last_component(image.path);
        out.push_back(std::move(image));
      }
      return out;
    }
    return from_proc();
  }
};

}  // namespace

ProcessList& system_process_list() {
  static StandinProcesses processes;
  return processes;
}

}  // namespace kivo::platform
