// The Linux program itself: it loads the client state (making state.json on a first start), opens
// its window on the display (Xvfb, from with-xvfb.sh) with the title, size, minimum size and icon
// of the fixed configuration and ends with exit code 0 when the window is closed. It ends with 101
// and no window when the state file cannot be parsed (leaving it as it was) or there is no display.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

// Xlib's macros (None, Status, ...) clash with names above; it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_screenshot.hpp"

namespace kivo::shell {
namespace {

using platform::testing::TempDir;

const std::filesystem::path kProgram = KIVO_CLIENT_PROGRAM;

std::optional<Window> find_window(Display* display, Window root, const std::string& title) {
  return kivo::testing::find_window_by_title(display, root, title);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      saved_.emplace_back(name, platform::get_env_utf8(name));
      platform::set_env(name, (home_ / name).string());
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        platform::set_env(name, *value);
      else
        platform::unset_env(name);
    }
  }
  std::filesystem::path state_file() const {
    return home_ / "XDG_CONFIG_HOME" / "KivoVPN" / "state.json";
  }
  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Program, OpensItsWindowAndEndsWhenItCloses) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no display: run through with-xvfb.sh";
  platform::RunOptions options;
  options.output = platform::OutputMode::Files;
  options.stdout_file = home_ / "out.txt";
  options.stderr_file = home_ / "err.txt";
  auto child = platform::system_process_runner().spawn(kProgram, {}, options);
  ASSERT_TRUE(child) << child.error();

  std::optional<Window> window;
  XWindowAttributes attributes{};
  for (int i = 0; i < 300 && !window; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    window = find_window(display, DefaultRootWindow(display), "Kivo VPN");
    if (window && (!XGetWindowAttributes(display, *window, &attributes) ||
                   attributes.map_state != IsViewable)) {
      window.reset();
    }
  }
  ASSERT_TRUE(window) << platform::read_file(home_ / "err.txt").value_or("");
  // The first start made the state file, with a device id, before the window opened.
  const auto state = platform::read_file(state_file());
  ASSERT_TRUE(state) << state_file();
  EXPECT_NE(state->find("\"deviceId\""), std::string::npos) << *state;
  EXPECT_EQ(attributes.width, 1180);
  EXPECT_EQ(attributes.height, 760);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, *window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 960);
  EXPECT_EQ(hints.min_height, 640);

  // The window icon: 16 x 16 pixels, every one opaque.
  Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, *window, icon_atom, 0, 1 << 16, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  const auto* icon = reinterpret_cast<const unsigned long*>(data);
  ASSERT_GE(items, 2u + 256u);
  EXPECT_EQ(icon[0], 16u);
  EXPECT_EQ(icon[1], 16u);
  for (unsigned long i = 2; i < 2 + 256; ++i) EXPECT_EQ((icon[i] >> 24) & 0xff, 0xffu);
  XFree(data);

  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // What the window shows (the page has had a moment to paint), with the test output.
  EXPECT_EQ(kivo::testing::save_window_png(display, *window, attributes.width, attributes.height,
                                     KIVO_TEST_OUTPUT_DIR "/client-program.png"),
            std::nullopt);

  // Closing the window as a window manager would ends the program with exit code 0.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, *window, False, NoEventMask, &close);
  XFlush(display);
  XCloseDisplay(display);

  std::optional<platform::ExitStatus> status;
  for (int i = 0; i < 300 && !status; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ended = (*child)->try_wait();
    ASSERT_TRUE(ended);
    status = *ended;
  }
  if (!status) (*child)->kill_tree();
  ASSERT_TRUE(status) << "the program did not end when its window closed";
  EXPECT_TRUE(status->success()) << platform::exit_status_text(*status) << "\n"
                                 << platform::read_file(home_ / "err.txt").value_or("");
}

TEST_F(Program, AStateFileThatCannotBeParsedEndsItWith101BeforeAnyWindow) {
  const std::string broken = "{\"deviceId\": \"d-1\", \"token\": ";
  std::filesystem::create_directories(state_file().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(state_file(), broken));
  const auto written = std::filesystem::last_write_time(state_file());

  // Every window made on the display while the program runs shows up as an event of the root.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no display: run through with-xvfb.sh";
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);
  auto run = platform::system_process_runner().run(kProgram, {});
  XSync(display, False);
  int windows_made = 0;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify || event.type == MapNotify) ++windows_made;
  }
  XCloseDisplay(display);

  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 101u);
  EXPECT_TRUE(run->err.starts_with("failed to load app state")) << run->err;
  EXPECT_NE(run->err.find("STATE_PARSE_FAILED"), std::string::npos) << run->err;
  EXPECT_EQ(windows_made, 0);
  EXPECT_EQ(platform::read_file(state_file()).value_or(""), broken);
  EXPECT_EQ(std::filesystem::last_write_time(state_file()), written);
}

TEST_F(Program, WithoutADisplayItEndsWith101) {
  const auto display = platform::get_env_utf8("DISPLAY");
  platform::unset_env("DISPLAY");
  platform::unset_env("WAYLAND_DISPLAY");
  auto run = platform::system_process_runner().run(kProgram, {});
  if (display) platform::set_env("DISPLAY", *display);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 101u);
  EXPECT_NE(run->err.find("failed to run Kivo VPN client: the display cannot be opened"),
            std::string::npos)
      << run->err;
}

}  // namespace
}  // namespace kivo::shell
