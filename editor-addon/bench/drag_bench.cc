// One drag step of the editor on a 5K screenshot (5120 x 2880 pixels, a display of 2560 x 1440
// points at two pixels per point) with fifty shapes already drawn: the pen, a rectangle, an arrow
// and a mosaic dragged 60 steps each. Built on request (ninja editor_drag_bench); ctest does not
// run it.
//
// On X11 (the default when Xvfb is on PATH): the benchmark starts a private Xvfb of 5120 x 2880
// with a resource database that says 192 dots per inch, shows the canvas there through the X11
// window system and moves the pointer through XTEST, as xdotool does. A step is timed from the
// fake motion request to the server's reply to a round trip after the window system painted the
// step: event delivery, the canvas's work, the pixels sent and the server done with them.
// The floor is sending just the pixels that changed in that step to the same window once, from
// memory shared with the server, plus the round trip.
//
// Headless (--headless, or without Xvfb): the same steps go to the window through the platform's
// event dispatch, and a step ends when the changed part of the window is in a display buffer in
// memory. The floor copies the changed pixels into that buffer once.
//
// The changed pixels of each step are found beforehand by rendering every step whole and comparing
// it with the step before, in bands of 16 rows (the floor's rectangles: each band from its leftmost
// to its rightmost changed pixel).
//
// Prints, per tool: median and 95th percentile of the step, of the floor, and their ratio.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/render.h"
#include "platform/window_system.h"
#include "platform/x11_window_system.h"
#include "scenes.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int kScreenW = 5120, kScreenH = 2880;
constexpr double kScale = 2;
constexpr int kSteps = 60;
constexpr int kBand = 16;

// A drag: the tool, the press and each step's position, in X pixels (y down).
struct Gesture {
  const char* name;
  std::int64_t tool;
  std::vector<std::pair<int, int>> positions;  // [0] is the press
};

std::vector<Gesture> Gestures(const Rect& d) {
  // Start inside the image, away from the fifty shapes' band; grow by about 10 x 6 points a step.
  const int x0 = static_cast<int>((d.minX() + d.size.width * 0.3) * kScale);
  const int y0 = static_cast<int>(kScreenH - (d.minY() + d.size.height * 0.75) * kScale);
  auto straight = [&](const char* name, std::int64_t tool) {
    Gesture g{name, tool, {}};
    for (int i = 0; i <= kSteps; ++i) g.positions.push_back({x0 + i * 20, y0 + i * 12});
    return g;
  };
  Gesture pen{"pen", addon::editor::EdToolPen, {}};
  for (int i = 0; i <= kSteps; ++i) {
    pen.positions.push_back({x0 + i * 20, y0 + static_cast<int>(120 * std::sin(i * 0.25)) + i * 6});
  }
  return {pen, straight("rectangle", addon::editor::EdToolRect),
          straight("arrow", addon::editor::EdToolArrow),
          straight("mosaic", addon::editor::EdToolMosaic)};
}

Point ViewPoint(std::pair<int, int> px) {
  return {px.first / kScale, (kScreenH - 1 - px.second) / kScale};
}

// The rows of a bitmap as 32-bit pixels.
const std::uint32_t* Row(const Bitmap& b, int y) {
  return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(b.surface()) +
                                                y * cairo_image_surface_get_stride(b.surface()));
}

std::vector<PixelRect> Changed(const Bitmap& before, const Bitmap& after) {
  std::vector<PixelRect> rects;
  const int w = after.pixelsWide(), h = after.pixelsHigh();
  for (int y0 = 0; y0 < h; y0 += kBand) {
    const int y1 = std::min(h, y0 + kBand);
    int lo = w, hi = -1;
    for (int y = y0; y < y1; ++y) {
      const std::uint32_t* a = Row(before, y);
      const std::uint32_t* b = Row(after, y);
      for (int x = 0; x < lo; ++x) {
        if (a[x] != b[x]) {
          lo = x;
          break;
        }
      }
      for (int x = w - 1; x > hi; --x) {
        if (a[x] != b[x]) {
          hi = x;
          break;
        }
      }
    }
    if (hi >= lo) rects.push_back({lo, y0, hi - lo + 1, y1 - y0});
  }
  return rects;
}

struct Setup {
  std::unique_ptr<Window> window;
  std::shared_ptr<EditorCanvasView> canvas;
};

Setup MakeSetup(std::shared_ptr<Bitmap> image) {
  Scene s = MakeCanvas(std::move(image), 50);
  return {std::move(s.window), std::move(s.canvas)};
}

// Every step's frame rendered whole, compared with the one before: the floor's rectangles, and the
// count of changed pixels.
std::vector<std::vector<PixelRect>> ChangedPerStep(std::shared_ptr<Bitmap> image,
                                                   const Gesture& g) {
  Setup s = MakeSetup(image);
  s.canvas->setCurrentTool(g.tool);
  input::MouseDown(*s.window, ViewPoint(g.positions[0]));
  auto previous = RenderView(*s.window->contentView(), kScale);
  std::vector<std::vector<PixelRect>> steps;
  for (int i = 1; i <= kSteps; ++i) {
    input::MouseDragged(*s.window, ViewPoint(g.positions[i]));
    auto frame = RenderView(*s.window->contentView(), kScale);
    steps.push_back(Changed(*previous, *frame));
    previous = std::move(frame);
  }
  input::MouseUp(*s.window, ViewPoint(g.positions[kSteps]));
  return steps;
}

struct Stats {
  double median = 0, p95 = 0;
};

Stats Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long Pixels(const std::vector<PixelRect>& rects) {
  long n = 0;
  for (const auto& r : rects) n += static_cast<long>(r.w) * r.h;
  return n;
}

void Print(const char* name, const Stats& step, const Stats& floor, double changedPixels) {
  std::printf(
      "%-10s step median %7.2f ms  p95 %7.2f ms | floor median %6.2f ms  p95 %6.2f ms | "
      "ratio %5.2f | changed %.0f px/step\n",
      name, step.median, step.p95, floor.median, floor.p95, step.median / floor.median,
      changedPixels);
  std::fflush(stdout);
}

// ---- Headless ----

int RunHeadless(std::shared_ptr<Bitmap> image) {
  std::printf("headless: %dx%d screenshot at scale %.0f, 50 shapes, %d steps per tool\n", kImageW,
              kImageH, kScale, kSteps);
  Setup probe = MakeSetup(image);
  const auto gestures = Gestures(probe.canvas->displayRect());
  std::vector<std::uint32_t> display(static_cast<std::size_t>(kScreenW) * kScreenH);
  for (const Gesture& g : gestures) {
    const auto changed = ChangedPerStep(image, g);
    Setup s = MakeSetup(image);
    DisplayPainter painter;
    auto copyOut = [&](const Bitmap& from, const std::vector<PixelRect>& rects) {
      for (const auto& r : rects) {
        for (int y = r.y; y < r.y + r.h; ++y) {
          std::memcpy(display.data() + static_cast<std::size_t>(y) * kScreenW + r.x,
                      Row(from, y) + r.x, static_cast<std::size_t>(r.w) * 4);
        }
      }
    };
    painter.paint(*s.window, kScale);  // the first frame, whole
    s.canvas->setCurrentTool(g.tool);
    input::MouseDown(*s.window, ViewPoint(g.positions[0]));
    painter.paint(*s.window, kScale);
    std::vector<double> steps, floors;
    double changedPixels = 0;
    for (int i = 1; i <= kSteps; ++i) {
      const auto t0 = Clock::now();
      input::MouseDragged(*s.window, ViewPoint(g.positions[i]));
      const auto damage = painter.paint(*s.window, kScale);
      copyOut(*painter.bitmap(), damage);
      steps.push_back(Ms(Clock::now() - t0));
      changedPixels += Pixels(changed[i - 1]);
    }
    for (int i = 1; i <= kSteps; ++i) {
      const auto t0 = Clock::now();
      copyOut(*painter.bitmap(), changed[i - 1]);
      floors.push_back(Ms(Clock::now() - t0));
    }
    input::MouseUp(*s.window, ViewPoint(g.positions[kSteps]));
    Print(g.name, Summarise(steps), Summarise(floors), changedPixels / kSteps);
  }
  return 0;
}

// ---- X11 ----

// A private Xvfb of the 5K size; stopped when this goes away.
class Xvfb {
 public:
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
               "0", screen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) return false;
    char buf[32] = {};
    std::size_t n = 0;
    while (n < sizeof buf - 1) {
      const ssize_t r = ::read(fds[0], buf + n, sizeof buf - 1 - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
      if (std::memchr(buf, '\n', n)) break;
    }
    ::close(fds[0]);
    if (n == 0) return false;
    display_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

void RoundTrip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Sets Xft.dpi to 192 in the root window's resource database: two pixels per point.
void SetDoubleDensity(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::string db = "Xft.dpi:\t192\n";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, XCB_ATOM_RESOURCE_MANAGER,
                      XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(db.size()), db.data());
  RoundTrip(c);
  xcb_disconnect(c);
}

// Pixels shared with the server, for the floor.
class SharedPixels {
 public:
  bool attach(xcb_connection_t* c, std::size_t bytes) {
    c_ = c;
    id_ = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) return false;
    data_ = static_cast<std::uint8_t*>(::shmat(id_, nullptr, 0));
    ::shmctl(id_, IPC_RMID, nullptr);
    if (data_ == reinterpret_cast<std::uint8_t*>(-1)) return false;
    seg_ = xcb_generate_id(c);
    auto* error =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg_, static_cast<std::uint32_t>(id_), 1));
    if (error) {
      std::free(error);
      return false;
    }
    return true;
  }
  ~SharedPixels() {
    if (seg_) xcb_shm_detach(c_, seg_);
    if (data_ && data_ != reinterpret_cast<std::uint8_t*>(-1)) ::shmdt(data_);
  }
  std::uint8_t* data() const { return data_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  xcb_connection_t* c_ = nullptr;
  int id_ = -1;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

int RunX11(std::shared_ptr<Bitmap> image) {
  Xvfb server;
  if (!server.start()) {
    std::fprintf(stderr, "drag_bench: Xvfb did not start; run with --headless\n");
    return 1;
  }
  SetDoubleDensity(server.display());
  {
    auto ws = X11WindowSystem::connect(server.display().c_str());
    if (!ws) {
      std::fprintf(stderr, "drag_bench: no connection to %s\n", server.display().c_str());
      return 1;
    }
    InstallWindowSystem(std::move(ws));
  }
  auto* ws = static_cast<X11WindowSystem*>(CurrentWindowSystem());
  xcb_connection_t* c = ws->connection();
  const Screen main = Screens().front();
  std::printf(
      "X11 (Xvfb %s, %dx%d, depth %d windows): %dx%d screenshot at scale %.0f, 50 shapes, "
      "%d steps per tool\n",
      server.display().c_str(), kScreenW, kScreenH, ws->windowDepth(), kImageW, kImageH,
      main.backingScaleFactor, kSteps);
  xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int fd = ws->eventFileDescriptor();
  auto pumpUntil = [&](const std::function<bool()>& done) {
    ws->processEvents();
    while (!done()) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      ws->processEvents();
    }
  };
  auto fake = [&](std::uint8_t type, std::uint8_t detail, int x, int y) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root->root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(c);
  };

  // The event's own trip: the floor has one round trip, a step two (the event reaching the window
  // system, and the frame's).
  std::vector<double> trips;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    RoundTrip(c);
    trips.push_back(Ms(Clock::now() - t0));
  }
  std::printf("a bare round trip to the server: median %.3f ms\n", Summarise(trips).median);
  Setup probe = MakeSetup(image);
  const auto gestures = Gestures(probe.canvas->displayRect());
  SharedPixels shared;
  const bool haveShm = shared.attach(c, static_cast<std::size_t>(kScreenW) * kScreenH * 4);
  for (const Gesture& g : gestures) {
    const auto changed = ChangedPerStep(image, g);
    Setup s = MakeSetup(image);
    s.window->setFrame(main.frame, false);
    s.window->orderFrontRegardless();
    s.window->makeKeyWindow();
    pumpUntil([&] { return ws->paintCount() > 0 && ws->nativeWindow(*s.window); });
    RoundTrip(c);
    s.canvas->setCurrentTool(g.tool);
    fake(XCB_MOTION_NOTIFY, 0, g.positions[0].first, g.positions[0].second);
    fake(XCB_BUTTON_PRESS, 1, g.positions[0].first, g.positions[0].second);
    pumpUntil([&] { return s.canvas->activeShape() != nullptr; });
    RoundTrip(c);
    std::vector<double> steps;
    double changedPixels = 0;
    for (int i = 1; i <= kSteps; ++i) {
      const unsigned long before = ws->paintCount();
      const auto t0 = Clock::now();
      fake(XCB_MOTION_NOTIFY, 0, g.positions[i].first, g.positions[i].second);
      pumpUntil([&] { return ws->paintCount() > before; });
      RoundTrip(c);
      steps.push_back(Ms(Clock::now() - t0));
      changedPixels += Pixels(changed[i - 1]);
    }
    fake(XCB_BUTTON_RELEASE, 1, g.positions[kSteps].first, g.positions[kSteps].second);
    pumpUntil([&] { return s.canvas->activeShape() == nullptr; });

    // The floor: the changed pixels of each step from shared memory to the window, once.
    std::vector<double> floors;
    const xcb_window_t target = ws->nativeWindow(*s.window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, target, 0, nullptr);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(kScreenW) * 4 * kBand);
    for (int i = 1; i <= kSteps; ++i) {
      const auto t0 = Clock::now();
      for (const PixelRect& r : changed[i - 1]) {
        if (haveShm) {
          xcb_shm_put_image(c, target, gc, kScreenW, kScreenH, static_cast<std::uint16_t>(r.x),
                            static_cast<std::uint16_t>(r.y), static_cast<std::uint16_t>(r.w),
                            static_cast<std::uint16_t>(r.h), static_cast<std::int16_t>(r.x),
                            static_cast<std::int16_t>(r.y),
                            static_cast<std::uint8_t>(ws->windowDepth()), XCB_IMAGE_FORMAT_Z_PIXMAP,
                            0, shared.seg(), 0);
        } else {
          xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, static_cast<std::uint16_t>(r.w),
                        static_cast<std::uint16_t>(r.h), static_cast<std::int16_t>(r.x),
                        static_cast<std::int16_t>(r.y), 0,
                        static_cast<std::uint8_t>(ws->windowDepth()),
                        static_cast<std::uint32_t>(r.w) * 4 * r.h, rows.data());
        }
      }
      xcb_flush(c);
      RoundTrip(c);
      floors.push_back(Ms(Clock::now() - t0));
    }
    xcb_free_gc(c, gc);
    s.window->orderOut();
    pumpUntil([] { return true; });
    Print(g.name, Summarise(steps), Summarise(floors), changedPixels / kSteps);
  }
  InstallWindowSystem(nullptr);
  return 0;
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::string scene = "ui";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--headless") {
      headless = true;
    } else if (a.starts_with("--scene=")) {
      scene = a.substr(8);
    } else {
      std::fprintf(stderr, "usage: %s [--headless] [--scene=ui|text|photo|desktop]\n", argv[0]);
      return 2;
    }
  }
  auto image = MakeScene(scene);
  if (!image) {
    std::fprintf(stderr, "drag_bench: scene %s is missing (photographs: mate-backgrounds)\n",
                 scene.c_str());
    return 1;
  }
  if (!headless && !OnPath("Xvfb")) {
    std::printf("Xvfb is not on PATH: headless only\n");
    headless = true;
  }
  return headless ? RunHeadless(image) : RunX11(image);
}
