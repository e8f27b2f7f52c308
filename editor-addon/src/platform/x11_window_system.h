// The X11 window system: xcb for the connection, RandR monitors as screens, painting through a kept
// copy of each window's pixels (the view tree is rendered as the headless renderer does, only where
// views asked for display, and just those pixels are sent to the window) and xkbcommon for the
// keyboard.
//
// Every window is an override-redirect window, so no window manager decorates or moves it; it
// covers its frame, lies above the other windows when shown and takes the keyboard focus when it
// is key. It uses a 32-bit visual where the server offers one, so translucent parts stay
// translucent under a compositor. Hidden windows are unmapped and kept; a window's X resources go
// when the window does.
//
// Everything runs on one thread, the one that pumps processEvents, except the keymap watcher
// (x11_keymap_watcher.h), which copies the keyboard's mapping at each change on a thread of its
// own so that key presses are decoded with the mapping they were typed with.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/render.h"
#include "platform/window_system.h"
#include "platform/x11_keymap_watcher.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_device cairo_device_t;

namespace addon::platform {

class X11WindowSystem : public WindowSystem {
 public:
  // Connects to the display (null: the one DISPLAY names). Null when it is not reachable or
  // lacks what the window system needs.
  static std::unique_ptr<X11WindowSystem> connect(const char* display);
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  std::vector<Screen> screens() override;
  Point mouseLocation() override;
  void windowChanged(Window& window, WindowChange change) override;
  void windowWillClose(Window& window) override;
  int eventFileDescriptor() const override;
  void processEvents() override;

  xcb_connection_t* connection() const { return c_; }
  // The X window that shows `window`; 0 before it was first shown.
  xcb_window_t nativeWindow(const Window& window) const;
  // Depth of the visual the windows use (32 where offered, else the screen's).
  int windowDepth() const { return depth_; }
  // How many paints have gone to the screen, for checking that redraws are coalesced.
  unsigned long paintCount() const { return paints_; }
  // Whether windows' pixels go to the server through shared memory: on where the server offers it
  // (off by itself when it cannot reach this process's memory); turning it off sends them through
  // the connection, as to a remote display. Takes effect for windows shown afterwards.
  bool sharesMemory() const { return shm_; }
  void setSharesMemory(bool on) { shm_ = on && shmOffered_; }
  // X errors the server reported for this connection's requests.
  unsigned long errorCount() const { return errors_; }

 private:
  struct Native {
    Window* window = nullptr;
    xcb_window_t id = 0;
    cairo_surface_t* surface = nullptr;
    xcb_gcontext_t gc = 0;
    std::uint32_t shmSeg = 0;  // the kept pixels' memory as the server knows it; 0: not shared
    int x = 0, y = 0, width = 0, height = 0;  // pixels, X coordinates
    double scale = 1;
    bool mapped = false;
    bool dirty = true;
    DisplayPainter painter;
  };
  struct Monitor {
    int x, y, width, height;  // pixels, X coordinates
  };

  X11WindowSystem(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  void chooseVisual();
  bool setUpKeyboard();
  // Replaces the keymap by `copy`, or by the server's current one without it.
  bool reloadKeymap(KeymapPtr copy = nullptr);
  void keymapChanged(std::uint32_t time);
  // RandR's monitors in the server's order (reread each time: monitors come and go), and the
  // display's pixels per point.
  std::vector<Monitor> monitors();
  double displayScale();
  Native& nativeFor(Window& window);
  void place(Native& n);
  void focus(const Native& n);
  void paint(Native& n);
  // Sends pixels of `bitmap` to the same place of the window.
  void send(const Native& n, const Bitmap& bitmap, const std::vector<PixelRect>& rects);
  Native* nativeWithId(xcb_window_t id);
  void handle(const xcb_generic_event_t* event);
  void handleKey(Native& n, xcb_keycode_t keycode);
  void handleXkb(const xcb_generic_event_t* event);

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_visualid_t visual_ = 0;
  xcb_colormap_t colormap_ = 0;
  int depth_ = 0;
  // The window's pixels can go to the server as they are in memory (32 bits per pixel in the
  // host's byte order); otherwise cairo converts them.
  bool rawPixels_ = false;
  // The server can read them from memory shared with it (MIT-SHM), sparing their trip through the
  // connection; turned off when sharing fails (a remote display).
  bool shm_ = false;
  bool shmOffered_ = false;
  // Memory for the kept pixels of a window: shared with the server where it can be; null otherwise.
  std::shared_ptr<Bitmap> sharedBitmap(Native& n, int width, int height);
  Monitor main_{0, 0, 0, 0};  // the main screen's monitor as last read
  std::uint8_t xkbEvent_ = 0;
  std::int32_t keyboardId_ = -1;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* keyState_ = nullptr;
  std::unique_ptr<X11KeymapWatcher> keymapWatcher_;  // null: the server's mapping is read late
  KeymapChangeCounter keymapChanges_;
  cairo_device_t* cairoDevice_ = nullptr;
  std::unordered_map<const Window*, Native> natives_;
  std::vector<std::uint8_t> rowScratch_;
  unsigned long paints_ = 0;
  unsigned long errors_ = 0;
};

}  // namespace addon::platform
