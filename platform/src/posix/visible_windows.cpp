// Visible windows on POSIX: a JSON fixture of windows and their programs (see visible_windows.hpp).
#include "kivo/platform/visible_windows.hpp"

#include "fixture.hpp"

namespace kivo::platform {
namespace {

class FixtureWindows final : public WindowList {
 public:
  // Without a fixture object, or with "windows" that is not an array, the result is an empty list
  // and not an error. The error path is taken only when "fail" is true.
  std::expected<std::vector<std::uint32_t>, std::string> visible_window_process_ids() override {
    const auto fixture = posix::read_fixture("KIVO_WINDOWS_FIXTURE");
    std::vector<std::uint32_t> ids;
    if (!fixture.is_object()) return ids;
    if (fixture.value("fail", false)) return std::unexpected(std::string("EnumWindows failed"));
    const auto windows = fixture.value("windows", nlohmann::json::array());
    if (!windows.is_array()) return ids;
    for (const auto& w : windows) {
      // A window without "visible" counts as visible. One without "pid" is listed as 0, and a
      // process with two windows appears twice.
      if (!w.is_object() || !w.value("visible", true)) continue;
      ids.push_back(w.value("pid", 0u));
    }
    return ids;
  }

  // Reads the fixture afresh and ignores "visible", so hidden windows match too. The first entry
  // with this pid and a string "image" wins; one without an image is passed over.
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    const auto fixture = posix::read_fixture("KIVO_WINDOWS_FIXTURE");
    if (!fixture.is_object() || !fixture.contains("windows") || !fixture["windows"].is_array()) {
      return std::nullopt;
    }
    for (const auto& w : fixture["windows"]) {
      if (w.is_object() && w.value("pid", 0u) == pid && w.contains("image") &&
          w["image"].is_string()) {
        return w["image"].get<std::string>();
      }
    }
    return std::nullopt;
  }
};

}  // namespace

WindowList& system_window_list() {
  static FixtureWindows windows;
  return windows;
}

}  // namespace kivo::platform
