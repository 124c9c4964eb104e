// Watches the X display while a program starts and tells when its page first painted.
//
//   paint_probe SECONDS [SETTLED]
//
// It grabs the screen once (the empty display), prints "ready" and then grabs it every 4 ms
// for SECONDS (MIT-SHM where the server has it), keeping a sample of every frame: one pixel in
// 8 x 8. The last frame is the settled page. The pixels where the settled page differs from the
// empty display are the page's own; a frame "shows the page" when at least half of those pixels
// already have their settled colour, and is "complete" when 99 % have. A blank window (the white
// of a new window or view before the page's style sheet applies) matches none of them. No hook in
// the program is needed: only what reaches the screen counts. Prints, in CLOCK_MONOTONIC seconds
// (Python's time.monotonic on Linux), the end of the grab of the first frame that showed the
// page, of the first complete one, and of the first with anything new where the page will be
// (the window, blank or not):
//
//   first_paint <s> complete <s> window <s> frames <n> interval_ms <mean grab interval> page_pixels
//   <n>
//
// or "first_paint none ..." when the page never showed. SETTLED, when given, receives the
// settled frame's samples (32-bit pixels, row by row), to compare what two programs showed.
// PAINT_PROBE_SAVE=<file.ppm> keeps the settled screen; PAINT_PROBE_TIMELINE=1 prints the share of
// settled pixels over time.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Xlib's macros clash with standard names; it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr int kStep = 8;
constexpr int kTolerance = 8;
constexpr double kGrabInterval = 0.004;  // seconds between the starts of two grabs

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Frame {
  double at = 0;
  std::vector<std::uint32_t> pixels;
};

class Grabber {
 public:
  explicit Grabber(Display* display) : display_(display) {
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    if (XShmQueryExtension(display_)) {
      image_ =
          XShmCreateImage(display_, DefaultVisual(display_, screen),
                          static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, nullptr,
                          &shm_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
      if (image_) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_,
                            IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        if (!XShmAttach(display_, &shm_)) {
          XDestroyImage(image_);
          image_ = nullptr;
        }
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
      }
    }
  }

  // The whole screen as a binary PPM, to look at what was measured.
  void save(const char* path) {
    XImage* image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    FILE* out = image ? std::fopen(path, "wb") : nullptr;
    if (out) {
      std::fprintf(out, "P6\n%d %d\n255\n", width_, height_);
      for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                        static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p)};
          std::fwrite(rgb, 1, 3, out);
        }
      }
      std::fclose(out);
    }
    if (image) XDestroyImage(image);
  }

  ~Grabber() {
    if (image_) {
      XShmDetach(display_, &shm_);
      XDestroyImage(image_);
      shmdt(shm_.shmaddr);
    }
  }

  Frame grab() {
    Frame frame;
    XImage* image = image_;
    if (image_) {
      XShmGetImage(display_, root_, image_, 0, 0, AllPlanes);
    } else {
      image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width_),
                        static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    }
    frame.at = now();
    frame.pixels.reserve(static_cast<std::size_t>(width_ / kStep + 1) * (height_ / kStep + 1));
    for (int y = kStep / 2; y < height_; y += kStep) {
      for (int x = kStep / 2; x < width_; x += kStep) {
        frame.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
      }
    }
    if (image != image_) XDestroyImage(image);
    return frame;
  }

 private:
  Display* display_;
  Window root_;
  int width_ = 0;
  int height_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

bool same(std::uint32_t a, std::uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > kTolerance || d < -kTolerance) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: paint_probe SECONDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const char* settled_file = argc > 2 ? argv[2] : nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "paint_probe: no display\n");
    return 2;
  }
  std::vector<Frame> frames;
  {
    Grabber grabber(display);
    const Frame empty = grabber.grab();
    std::printf("ready\n");
    std::fflush(stdout);
    const double until = now() + seconds;
    // Paced: grabbing without pause keeps the display server (and a core) from the program being
    // measured, whose start then stretched by a second and more.
    for (double next = now(); next < until; next += kGrabInterval) {
      frames.push_back(grabber.grab());
      const double wait = next + kGrabInterval - now();
      if (wait > 0) {
        timespec pause{0, static_cast<long>(wait * 1e9)};
        nanosleep(&pause, nullptr);
      }
    }
    if (const char* path = std::getenv("PAINT_PROBE_SAVE")) grabber.save(path);
    frames.insert(frames.begin(), empty);
  }
  XCloseDisplay(display);

  const Frame& empty = frames.front();
  const Frame& settled = frames.back();
  if (settled_file) {
    if (FILE* out = std::fopen(settled_file, "wb")) {
      std::fwrite(settled.pixels.data(), sizeof(std::uint32_t), settled.pixels.size(), out);
      std::fclose(out);
    }
  }
  std::vector<std::size_t> page;
  for (std::size_t i = 0; i < settled.pixels.size(); ++i) {
    if (!same(settled.pixels[i], empty.pixels[i])) page.push_back(i);
  }
  // The first frame with anything new on the screen: the window, blank or not.
  double window = -1;
  for (std::size_t f = 1; f < frames.size() && window < 0 && !page.empty(); ++f) {
    for (std::size_t i : page) {
      if (!same(frames[f].pixels[i], empty.pixels[i])) {
        window = frames[f].at;
        break;
      }
    }
  }
  double first = -1, complete = -1;
  const bool timeline = std::getenv("PAINT_PROBE_TIMELINE") != nullptr;
  double shown = 0;
  for (std::size_t f = 1; f < frames.size() && (timeline || complete < 0) && !page.empty(); ++f) {
    std::size_t matching = 0;
    for (std::size_t i : page) matching += same(frames[f].pixels[i], settled.pixels[i]) ? 1 : 0;
    const double share = static_cast<double>(matching) / static_cast<double>(page.size());
    if (first < 0 && share >= 0.5) first = frames[f].at;
    if (complete < 0 && share >= 0.99) complete = frames[f].at;
    if (timeline && frames[f].at >= shown) {
      std::fprintf(stderr, "%.3f %.3f\n", frames[f].at, share);
      shown = frames[f].at + 0.1;
    }
  }
  const double interval =
      frames.size() > 2 ? (settled.at - frames[1].at) / static_cast<double>(frames.size() - 2) : 0;
  if (first < 0) {
    std::printf("first_paint none complete none frames %zu interval_ms %.2f page_pixels %zu\n",
                frames.size() - 1, interval * 1e3, page.size());
  } else {
    std::printf(
        "first_paint %.6f complete %.6f window %.6f frames %zu interval_ms %.2f page_pixels %zu\n",
        first, complete, window, frames.size() - 1, interval * 1e3, page.size());
  }
  return 0;
}
