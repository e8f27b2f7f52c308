// The X11 window system against a real X server: the ctest entry starts a private Xvfb
// (scripts/with-xvfb) and the tests drive its pointer and keyboard with xdotool, like a person.
#include "platform/x11_window_system.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "platform/graphics_context.h"
#include "platform/render.h"
#include "platform/screen.h"
#include "platform/text_field.h"
#include "platform/window.h"
#include "test_png.h"

namespace addon::platform {
namespace {

using testing::Picture;
using testing::Pixel;

template <typename T>
std::unique_ptr<T, decltype(&std::free)> Own(T* p) {
  return {p, &std::free};
}

// A view filled with one colour that records the mouse and the keys it gets.
class Probe : public View {
 public:
  explicit Probe(const Rect& frame) : View(frame) {}
  bool acceptsFirstResponder() const override { return true; }
  bool acceptsFirstMouse(const Event*) const override { return true; }
  void mouseDown(const Event& e) override { log.push_back("down " + Where(e)); }
  void mouseDragged(const Event& e) override { log.push_back("drag " + Where(e)); }
  void mouseUp(const Event& e) override { log.push_back("up " + Where(e)); }
  void keyDown(const Event& e) override { keys.push_back(e.keyCode); }
  void drawRect(const Rect&) override {
    if (onDraw) std::exchange(onDraw, nullptr)();
    fill.setFill();
    RectFill(bounds());
  }
  std::string Where(const Event& e) const {
    const Point p = convertPointFromView(e.locationInWindow, nullptr);
    return std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y));
  }
  Color fill = Color::sRGB(0.2, 0.4, 0.8, 1);
  std::vector<std::string> log;
  std::vector<std::uint16_t> keys;
  std::function<void()> onDraw;  // once, at the next draw
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display (run through scripts/with-xvfb)";
    auto ws = X11WindowSystem::connect(nullptr);
    ASSERT_TRUE(ws);
    ws_ = ws.get();
    InstallWindowSystem(std::move(ws));
    user_ = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(user_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(user_)).data->root;
  }
  void TearDown() override {
    windows_.clear();
    InstallWindowSystem(nullptr);
    if (user_) {
      Run("xrandr --delmonitor M1 >/dev/null 2>&1; xrandr --delmonitor M2 >/dev/null 2>&1; true");
      Run("setxkbmap us");
      xcb_disconnect(user_);
    }
  }

  // A shell command against the display; what it prints is not wanted.
  static void Run(const std::string& command) {
    const std::string quiet = "{ " + command + "; } >/dev/null";
    ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
  }

  Window& makeWindow(const Rect& frame) {
    windows_.push_back(std::make_unique<Window>(frame));
    return *windows_.back();
  }

  // The host loop's part: watch the descriptor, process events, until `done` (10 s at most).
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ws_->processEvents();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{ws_->eventFileDescriptor(), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
  // Everything both connections sent has reached the server.
  void sync() {
    ws_->processEvents();
    free(xcb_get_input_focus_reply(ws_->connection(), xcb_get_input_focus(ws_->connection()),
                                   nullptr));
    free(xcb_get_input_focus_reply(user_, xcb_get_input_focus(user_), nullptr));
  }

  struct Geometry {
    int x, y, width, height, depth;
    bool operator==(const Geometry&) const = default;
  };
  Geometry geometry(xcb_window_t id) {
    auto g = Own(xcb_get_geometry_reply(user_, xcb_get_geometry(user_, id), nullptr));
    return g ? Geometry{g->x, g->y, g->width, g->height, g->depth} : Geometry{};
  }
  std::vector<xcb_window_t> children() {
    auto tree = Own(xcb_query_tree_reply(user_, xcb_query_tree(user_, root_), nullptr));
    if (!tree) return {};
    const xcb_window_t* c = xcb_query_tree_children(tree.get());
    return {c, c + xcb_query_tree_children_length(tree.get())};
  }
  int mapState(xcb_window_t id) {
    auto a =
        Own(xcb_get_window_attributes_reply(user_, xcb_get_window_attributes(user_, id), nullptr));
    return a ? a->map_state : -1;
  }
  bool overrideRedirect(xcb_window_t id) {
    auto a =
        Own(xcb_get_window_attributes_reply(user_, xcb_get_window_attributes(user_, id), nullptr));
    return a && a->override_redirect;
  }
  xcb_window_t focus() {
    auto f = Own(xcb_get_input_focus_reply(user_, xcb_get_input_focus(user_), nullptr));
    return f ? f->focus : 0;
  }
  // The screen's pixels, as a screenshot sees them (opaque).
  Picture grab(int x, int y, int width, int height) {
    auto image = Own(xcb_get_image_reply(
        user_,
        xcb_get_image(user_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr));
    Picture pic{width, height, {}};
    if (!image) return pic;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    for (int i = 0; i < width * height; ++i) {
      pic.pixels.push_back({data[4 * i + 2], data[4 * i + 1], data[4 * i], 255});
    }
    return pic;
  }

  X11WindowSystem* ws_ = nullptr;
  xcb_connection_t* user_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<std::unique_ptr<Window>> windows_;
};

TEST_F(X11Test, ScreensAreTheMonitorsInServerOrderYUp) {
  struct Case {
    const char* name;
    const char* setup;      // shell commands against the display
    const char* resources;  // the resource database on the root window, or null
    std::vector<Screen> screens;
  };
  const Case cases[] = {
      {"one monitor", "true", nullptr, {{MakeRect(0, 0, 1280, 800), 1}}},
      {"side by side",
       "xrandr --setmonitor M1 640/169x800/211+0+0 screen && "
       "xrandr --setmonitor M2 640/169x800/211+640+0 none",
       nullptr,
       {{MakeRect(0, 0, 640, 800), 1}, {MakeRect(640, 0, 640, 800), 1}}},
      // The main screen is the lower one: the other lies above it, at positive y.
      {"stacked",
       "xrandr --setmonitor M1 1280/339x300/80+0+500 screen && "
       "xrandr --setmonitor M2 1000/339x500/80+100+0 none",
       nullptr,
       {{MakeRect(0, 0, 1280, 300), 1}, {MakeRect(100, 300, 1000, 500), 1}}},
      {"dense display",
       "true",
       "Xft.antialias:\t1\nXft.dpi:\t192\n",
       {{MakeRect(0, 0, 640, 400), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.setup);
    if (c.resources) {
      xcb_change_property(user_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_RESOURCE_MANAGER,
                          XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(strlen(c.resources)),
                          c.resources);
      sync();
    }
    const std::vector<Screen> screens = Screens();
    ASSERT_EQ(screens.size(), c.screens.size());
    for (std::size_t i = 0; i < screens.size(); ++i) {
      EXPECT_EQ(screens[i].frame, c.screens[i].frame) << i;
      EXPECT_EQ(screens[i].backingScaleFactor, c.screens[i].backingScaleFactor) << i;
    }
    EXPECT_EQ(MainScreen().frame, c.screens.front().frame);
    xcb_delete_property(user_, root_, XCB_ATOM_RESOURCE_MANAGER);
    Run("xrandr --delmonitor M1 >/dev/null 2>&1; xrandr --delmonitor M2 >/dev/null 2>&1; true");
    sync();
  }
}

TEST_F(X11Test, MouseLocationIsTheRealPointerInGlobalCoordinates) {
  Run("xdotool mousemove 900 100");
  EXPECT_EQ(MouseLocation(), (Point{900, 699}));
  Run("xdotool mousemove 0 799");
  EXPECT_EQ(MouseLocation(), (Point{0, 0}));
  // With the main screen below another, points above it have y beyond its height.
  Run("xrandr --setmonitor M1 1280/339x300/80+0+500 screen && "
      "xrandr --setmonitor M2 1280/339x500/80+0+0 none && xdotool mousemove 10 0");
  EXPECT_EQ(MouseLocation(), (Point{10, 799}));
}

TEST_F(X11Test, AShownWindowIsAnUndecoratedTopWindowOverItsFrameWithTheFocus) {
  Run("xrandr --setmonitor M1 640/169x800/211+0+0 screen && "
      "xrandr --setmonitor M2 640/169x800/211+640+0 none");
  Window& window = makeWindow(MakeRect(640, 0, 640, 800));
  EXPECT_EQ(ws_->nativeWindow(window), 0u);  // nothing exists before it is shown
  window.orderFrontRegardless();
  window.makeKeyWindow();
  sync();
  const xcb_window_t id = ws_->nativeWindow(window);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(geometry(id), (Geometry{640, 0, 640, 800, ws_->windowDepth()}));
  EXPECT_EQ(ws_->windowDepth(), 32);  // Xvfb offers an ARGB visual
  EXPECT_TRUE(overrideRedirect(id));
  EXPECT_EQ(mapState(id), XCB_MAP_STATE_VIEWABLE);
  EXPECT_EQ(children().back(), id);  // top of the stack
  EXPECT_EQ(focus(), id);

  // A new frame moves the window; hiding unmaps it and keeps it.
  window.setFrame(MakeRect(0, 0, 640, 800), false);
  sync();
  EXPECT_EQ(geometry(id), (Geometry{0, 0, 640, 800, ws_->windowDepth()}));
  window.orderOut();
  sync();
  EXPECT_EQ(mapState(id), XCB_MAP_STATE_UNMAPPED);
  window.orderFrontRegardless();
  sync();
  EXPECT_EQ(ws_->nativeWindow(window), id);
  EXPECT_EQ(mapState(id), XCB_MAP_STATE_VIEWABLE);

  // A window shown later lies above; the first comes back on top when ordered front again.
  Window& other = makeWindow(MakeRect(0, 0, 100, 100));
  other.orderFrontRegardless();
  sync();
  EXPECT_EQ(children().back(), ws_->nativeWindow(other));
  window.orderFrontRegardless();
  sync();
  EXPECT_EQ(children().back(), id);
  EXPECT_EQ(ws_->errorCount(), 0u);
}

TEST_F(X11Test, PointerAndKeyboardReachTheViewsThroughTheWindowsDispatch) {
  Window& window = makeWindow(MakeRect(0, 0, 1280, 800));
  auto probe = std::make_shared<Probe>(MakeRect(100, 100, 600, 500));
  auto field = std::make_shared<TextField>(MakeRect(800, 100, 300, 30));
  window.contentView()->addSubview(probe);
  window.contentView()->addSubview(field);
  window.orderFrontRegardless();
  window.makeKeyWindow();
  sync();

  // X pixel (x, y) is the point (x, 799 - y) of the window: the probe's (x - 100, 699 - y - 100).
  Run("xdotool mousemove 200 500 mousedown 1 mousemove 300 450 mousemove 350 400 mouseup 1");
  ASSERT_TRUE(pumpUntil([&] { return probe->log.size() >= 4; })) << probe->log.size();
  EXPECT_EQ(probe->log, (std::vector<std::string>{"down 100,199", "drag 200,249", "drag 250,299",
                                                  "up 250,299"}));
  EXPECT_EQ(window.firstResponder(), probe.get());
  EXPECT_EQ(focus(), ws_->nativeWindow(window));

  // Escape and the other keys the window system knows arrive as key codes.
  Run("xdotool key Escape Return BackSpace");
  ASSERT_TRUE(pumpUntil([&] { return probe->keys.size() >= 3; }));
  EXPECT_EQ(probe->keys,
            (std::vector<std::uint16_t>{kKeyCodeEscape, kKeyCodeReturn, kKeyCodeDelete}));

  // Typed text goes through the keyboard layout, shift included; a new layout is followed.
  ASSERT_TRUE(window.makeFirstResponder(field.get()));
  // (The layout goes back to the usual one after the test.)
  Run("xdotool type 'Hi, Zo!' && xdotool key BackSpace");
  ASSERT_TRUE(pumpUntil([&] { return field->stringValue() == "Hi, Zo"; })) << field->stringValue();
  Run("setxkbmap de && xdotool type 'ößa'");
  ASSERT_TRUE(pumpUntil([&] { return field->stringValue() == "Hi, Zoößa"; }))
      << field->stringValue();
  EXPECT_EQ(probe->keys.size(), 3u);  // typing is no key event
  EXPECT_EQ(ws_->errorCount(), 0u);
}

TEST_F(X11Test, InputThatArrivesWhileAPaintWaitsForTheServerIsHandledInTheSameTurn) {
  Window& window = makeWindow(MakeRect(0, 0, 1280, 800));
  auto probe = std::make_shared<Probe>(MakeRect(0, 0, 1280, 800));
  window.contentView()->addSubview(probe);
  window.orderFrontRegardless();
  ASSERT_TRUE(pumpUntil([&] { return ws_->paintCount() >= 1; }));
  // While the next paint is under way, a click arrives and the paint waits for a reply (as
  // cairo may): xcb reads the click into its queue and the descriptor stays quiet.
  probe->onDraw = [&] {
    for (std::uint8_t type : {XCB_MOTION_NOTIFY, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
      xcb_test_fake_input(user_, type, type == XCB_MOTION_NOTIFY ? 0 : 1, XCB_CURRENT_TIME,
                          type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, 30, 40, 0);
    }
    free(xcb_get_input_focus_reply(user_, xcb_get_input_focus(user_), nullptr));
    (void)Screens();
  };
  probe->setNeedsDisplay(true);
  ws_->processEvents();
  EXPECT_EQ(probe->log, (std::vector<std::string>{"down 30,759", "up 30,759"}));
}

// An input tool types a character that is not on the keyboard by mapping a spare key to it for a
// moment (xdotool does so): the mapping is gone again by the time a window that was busy painting
// reads the key press. The key press still gives its character, at both backing scales. (The tool
// keeps each key mapped for 25 ms here, so that a loaded machine has time to read the mapping.)
TEST_F(X11Test, CharactersTypedThroughAMomentaryKeyMappingArriveWhilePainting) {
  for (const char* dpi : {"96", "192"}) {
    SCOPED_TRACE(std::string("Xft.dpi ") + dpi);
    const std::string resources = std::string("Xft.dpi:\t") + dpi + "\n";
    xcb_change_property(user_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_RESOURCE_MANAGER,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(resources.size()),
                        resources.data());
    sync();
    windows_.clear();
    Window& window = makeWindow(MainScreen().frame);
    auto probe = std::make_shared<Probe>(window.contentView()->bounds());
    auto field = std::make_shared<TextField>(MakeRect(100, 100, 300, 30));
    window.contentView()->addSubview(probe);
    window.contentView()->addSubview(field);
    window.orderFrontRegardless();
    window.makeKeyWindow();
    ASSERT_TRUE(window.makeFirstResponder(field.get()));
    ASSERT_TRUE(pumpUntil([&] { return ws_->paintCount() >= 1; }));
    sync();
    // Each text is typed whole while the window paints, then read.
    const char* texts[] = {"✓€", "a✓b€c", "ĳ→ß✓"};
    std::string expected;
    for (const char* text : texts) {
      probe->onDraw = [text] { Run(std::string("xdotool type --delay 50 '") + text + "'"); };
      probe->setNeedsDisplay(true);
      ws_->processEvents();
      expected += text;
      EXPECT_TRUE(pumpUntil([&] { return field->stringValue() == expected; }))
          << field->stringValue() << " instead of " << expected;
      field->setStringValue(expected);
    }
  }
  xcb_delete_property(user_, root_, XCB_ATOM_RESOURCE_MANAGER);
  sync();
}

TEST_F(X11Test, InputQueuedForAWindowThatWasHiddenMeanwhileIsDropped) {
  // A double click on a button that hides its window (the editor's Done): the second click
  // reached the server while the window was still mapped, and it is read after the first one
  // hid it. A hidden window takes no input, or Done would act twice.
  struct Hider : Probe {
    using Probe::Probe;
    void mouseUp(const Event& e) override {
      Probe::mouseUp(e);
      if (beforeHiding) std::exchange(beforeHiding, nullptr)();
      window()->orderOut();
    }
    std::function<void()> beforeHiding;
  };
  Window& window = makeWindow(MakeRect(0, 0, 1280, 800));
  auto hider = std::make_shared<Hider>(MakeRect(0, 0, 1280, 800));
  window.contentView()->addSubview(hider);
  window.orderFrontRegardless();
  window.makeKeyWindow();
  sync();
  hider->beforeHiding = [&] {
    for (std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
      xcb_test_fake_input(user_, type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_test_fake_input(user_, XCB_KEY_PRESS, 9, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);  // Escape
    xcb_test_fake_input(user_, XCB_KEY_RELEASE, 9, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(xcb_get_input_focus_reply(user_, xcb_get_input_focus(user_), nullptr));
    (void)Screens();  // a round trip: the second click is now in the window system's queue
  };
  Run("xdotool mousemove 30 40 click 1");
  ASSERT_TRUE(pumpUntil([&] { return hider->log.size() >= 2; }));
  ws_->processEvents();
  sync();
  ws_->processEvents();
  EXPECT_EQ(hider->log, (std::vector<std::string>{"down 30,759", "up 30,759"}));
  EXPECT_TRUE(hider->keys.empty());
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.isKeyWindow());
  EXPECT_EQ(ws_->errorCount(), 0u);
}

// Pixels reach the server through shared memory, or through the connection as to a remote display.
class X11PaintTest : public X11Test, public ::testing::WithParamInterface<bool> {};

TEST_P(X11PaintTest, PaintsWhatTheHeadlessRendererDrawsOncePerTurn) {
  ws_->setSharesMemory(GetParam());
  ASSERT_EQ(ws_->sharesMemory(), GetParam());  // Xvfb offers it
  Window& window = makeWindow(MakeRect(0, 0, 1280, 800));
  auto probe = std::make_shared<Probe>(MakeRect(100, 100, 200, 100));
  auto glass = std::make_shared<Probe>(MakeRect(400, 100, 200, 100));
  glass->fill = Color::sRGB(0, 0, 0, 0.55);  // like the dimmed surroundings of the editor
  window.contentView()->addSubview(probe);
  window.contentView()->addSubview(glass);
  window.orderFrontRegardless();
  ASSERT_TRUE(pumpUntil([&] { return ws_->paintCount() >= 1; }));
  sync();
  const unsigned long painted = ws_->paintCount();

  // The screen shows the premultiplied colours (no compositor blends them with what lies below).
  auto differingFromRendering = [&] {
    auto expected = RenderView(*window.contentView(), 1);
    EXPECT_TRUE(expected);
    if (!expected) return -1;
    const Picture shot = grab(0, 0, 1280, 800);
    int differing = 0;
    for (int y = 0; y < 800; ++y) {
      for (int x = 0; x < 1280; ++x) {
        const RGBA e = expected->pixelAt(x, y);
        const Pixel want{static_cast<std::uint8_t>(e.r * e.a / 255),
                         static_cast<std::uint8_t>(e.g * e.a / 255),
                         static_cast<std::uint8_t>(e.b * e.a / 255), 255};
        if (!testing::Near(shot.pixels[y * 1280 + x], want, 2)) ++differing;
      }
    }
    return differing;
  };
  EXPECT_EQ(differingFromRendering(), 0);
  EXPECT_TRUE(testing::Near(grab(0, 0, 1280, 800).at(150, 150), Pixel{51, 102, 204, 255}))
      << testing::ToString(grab(0, 0, 1280, 800).at(150, 150));

  // Many changes in one turn make one paint.
  probe->fill = Color::sRGB(1, 0, 0, 1);
  for (int i = 0; i < 5; ++i) probe->setNeedsDisplay(true);
  window.setFrame(window.frame(), false);
  ws_->processEvents();
  EXPECT_EQ(ws_->paintCount(), painted + 1);
  ws_->processEvents();
  EXPECT_EQ(ws_->paintCount(), painted + 1);  // nothing changed since
  sync();
  EXPECT_TRUE(testing::Near(grab(0, 0, 1280, 800).at(150, 150), Pixel{255, 0, 0, 255}));

  // One view's change reaches the screen by itself (only its pixels are sent).
  glass->fill = Color::sRGB(0, 0.6, 0.2, 0.8);
  glass->setNeedsDisplay(true);
  ws_->processEvents();
  EXPECT_EQ(ws_->paintCount(), painted + 2);
  sync();
  EXPECT_EQ(differingFromRendering(), 0);

  // A hidden window is not painted.
  window.orderOut();
  probe->setNeedsDisplay(true);
  ws_->processEvents();
  EXPECT_EQ(ws_->paintCount(), painted + 2);
}

INSTANTIATE_TEST_SUITE_P(Transport, X11PaintTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shared" : "Connection"; });

TEST_F(X11Test, NoResourceOrDescriptorLeaksAcrossManyWindowsAndShows) {
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto fdsBefore = descriptors();
  const std::size_t windowsBefore = children().size();
  Window& kept = makeWindow(MakeRect(0, 0, 400, 300));
  for (int i = 0; i < 100; ++i) {
    kept.orderFrontRegardless();
    Window passing(MakeRect(0, 0, 300, 200));
    passing.orderFrontRegardless();
    ws_->processEvents();
    kept.orderOut();
  }
  sync();
  EXPECT_EQ(children().size(), windowsBefore + 1);  // only the kept one
  EXPECT_EQ(descriptors(), fdsBefore);
  EXPECT_EQ(ws_->errorCount(), 0u);
}

TEST(X11Choice, HeadlessWithoutAReachableDisplay) {
  EXPECT_EQ(X11WindowSystem::connect(":65000"), nullptr);
  const char* saved = std::getenv("DISPLAY");
  const std::string display = saved ? saved : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(ChooseWindowSystem(), nullptr);
  EXPECT_EQ(CurrentWindowSystem(), nullptr);
  EXPECT_EQ(MainScreen().frame, MakeRect(0, 0, 1440, 900));  // the headless screens
  if (!display.empty()) {
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_NE(ChooseWindowSystem(), nullptr);
    EXPECT_EQ(ChooseWindowSystem(), CurrentWindowSystem());  // chosen once
    InstallWindowSystem(nullptr);
  }
}

}  // namespace
}  // namespace addon::platform
