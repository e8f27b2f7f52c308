#include "platform/x11_window_system.h"

#include <cairo-xcb.h>
#include <cairo.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
// xkb.h names a member "explicit"; C++ needs another spelling while reading it.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/event.h"
#include "platform/render.h"
#include "platform/window.h"

namespace addon::platform {

namespace {

// Owns one reply of xcb.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

constexpr std::uint32_t kWindowEvents = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_1_MOTION | XCB_EVENT_MASK_KEY_PRESS;

xcb_visualtype_t* FindVisual(const xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) return v.data;
    }
  }
  return nullptr;
}

// The keys the window system gives a meaning of its own, as the platform's key codes.
std::uint16_t KeyCodeFor(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_Escape:
      return kKeyCodeEscape;
    case XKB_KEY_Return:
      return kKeyCodeReturn;
    case XKB_KEY_KP_Enter:
      return kKeyCodeKeypadEnter;
    case XKB_KEY_BackSpace:
      return kKeyCodeDelete;
    default:
      return 0;
  }
}

bool IsPrintable(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::unique_ptr<X11WindowSystem> X11WindowSystem::connect(const char* display) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_t* screen = nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
    if (i == screenNumber) screen = it.data;
  }
  if (!screen) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::unique_ptr<X11WindowSystem> ws(new X11WindowSystem(c, screen));
  // Watching before the window system selects the keyboard's events: every change it hears of,
  // the watcher has heard of too. Without a watcher, mappings are read from the server late.
  ws->keymapWatcher_ = X11KeymapWatcher::start(display);
  if (!ws->setUpKeyboard()) return nullptr;
  ws->chooseVisual();
  return ws;
}

X11WindowSystem::~X11WindowSystem() {
  for (auto& [window, n] : natives_) {
    if (n.surface) cairo_surface_destroy(n.surface);
    xcb_free_gc(c_, n.gc);
    xcb_destroy_window(c_, n.id);
  }
  natives_.clear();  // their pixels leave the server's reach while the connection is there
  if (colormap_ && colormap_ != screen_->default_colormap) xcb_free_colormap(c_, colormap_);
  // cairo keeps per-connection state until its device is finished; a later connection at the
  // same address would otherwise meet it.
  if (cairoDevice_) {
    cairo_device_finish(cairoDevice_);
    cairo_device_destroy(cairoDevice_);
  }
  if (keyState_) xkb_state_unref(keyState_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
  xcb_flush(c_);
  xcb_disconnect(c_);
}

void X11WindowSystem::chooseVisual() {
  depth_ = screen_->root_depth;
  visual_ = screen_->root_visual;
  colormap_ = screen_->default_colormap;
  [&] {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) continue;
        depth_ = 32;
        visual_ = v.data->visual_id;
        colormap_ = xcb_generate_id(c_);
        xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, visual_);
        return;
      }
    }
  }();
  // cairo's pixels are 32-bit words, alpha (or nothing) above red, green and blue: the server takes
  // them unchanged when its pixels of this depth are such words in the same byte order.
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const xcb_visualtype_t* visual = FindVisual(screen_, visual_);
  bool words = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == depth_) words = f.data->bits_per_pixel == 32;
  }
  rawPixels_ = words && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual &&
               visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
               visual->blue_mask == 0xff;
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c_, &xcb_shm_id);
  shmOffered_ = rawPixels_ && shm && shm->present;
  shm_ = shmOffered_;
}

std::shared_ptr<Bitmap> X11WindowSystem::sharedBitmap(Native& n, int width, int height) {
  n.shmSeg = 0;
  if (!shm_) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* memory = ::shmat(id, nullptr, 0);
  // Marked for removal at once: it goes when the last of us and the server detaches.
  ::shmctl(id, IPC_RMID, nullptr);
  if (memory == reinterpret_cast<void*>(-1)) return nullptr;
  const xcb_shm_seg_t seg = xcb_generate_id(c_);
  if (auto* error = xcb_request_check(
          c_, xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), /*read_only=*/1))) {
    std::free(error);
    ::shmdt(memory);
    shm_ = false;  // the server cannot reach our memory (another machine, another namespace)
    return nullptr;
  }
  xcb_connection_t* c = c_;
  auto bitmap = Bitmap::createOnMemory(width, height, static_cast<std::uint8_t*>(memory), width * 4,
                                       [c, seg, memory] {
                                         xcb_shm_detach(c, seg);
                                         ::shmdt(memory);
                                       });
  if (bitmap) n.shmSeg = seg;
  return bitmap;
}

bool X11WindowSystem::setUpKeyboard() {
  if (!xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                   &xkbEvent_, nullptr)) {
    return false;
  }
  keyboardId_ = xkb_x11_get_core_keyboard_device_id(c_);
  if (keyboardId_ < 0) return false;
  xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!xkb_ || !reloadKeymap()) return false;
  // Follow the keyboard's layout and modifier state as the server changes them (an input tool
  // may remap keys to type a character).
  constexpr std::uint16_t kStateParts =
      XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
      XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
      XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
  return SelectKeyboardEvents(c_, keyboardId_, kStateParts);
}

bool X11WindowSystem::reloadKeymap(KeymapPtr copy) {
  const bool copied = copy != nullptr;
  xkb_keymap* keymap =
      copied ? copy.release()
             : xkb_x11_keymap_new_from_device(xkb_, c_, keyboardId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return false;
  xkb_state* state = nullptr;
  if (copied && keyState_) {
    // The modifiers and the layout stay as the state events left them.
    state = xkb_state_new(keymap);
    if (state) {
      auto mods = [this](xkb_state_component c) { return xkb_state_serialize_mods(keyState_, c); };
      auto layout = [this](xkb_state_component c) {
        return xkb_state_serialize_layout(keyState_, c);
      };
      xkb_state_update_mask(state, mods(XKB_STATE_MODS_DEPRESSED), mods(XKB_STATE_MODS_LATCHED),
                            mods(XKB_STATE_MODS_LOCKED), layout(XKB_STATE_LAYOUT_DEPRESSED),
                            layout(XKB_STATE_LAYOUT_LATCHED), layout(XKB_STATE_LAYOUT_LOCKED));
    }
  } else {
    state = xkb_x11_state_new_from_device(keymap, c_, keyboardId_);
  }
  if (!state) {
    xkb_keymap_unref(keymap);
    return false;
  }
  if (keyState_) xkb_state_unref(keyState_);
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  keyState_ = state;
  return true;
}

std::vector<X11WindowSystem::Monitor> X11WindowSystem::monitors() {
  std::vector<Monitor> list;
  auto reply = Own(xcb_randr_get_monitors_reply(
      c_, xcb_randr_get_monitors(c_, screen_->root, /*get_active=*/1), nullptr));
  if (reply) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      list.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
    }
  }
  // Without RandR's monitors the whole X screen is the one screen.
  if (list.empty()) list.push_back({0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
  main_ = list.front();
  return list;
}

double X11WindowSystem::displayScale() {
  // The desktop's resource database says how dense the display is ("Xft.dpi: 192" on a display
  // shown at twice the usual density); 96 dots per inch is one pixel per point.
  auto reply =
      Own(xcb_get_property_reply(c_,
                                 xcb_get_property(c_, 0, screen_->root, XCB_ATOM_RESOURCE_MANAGER,
                                                  XCB_ATOM_STRING, 0, 1 << 16),
                                 nullptr));
  double scale = 1;
  if (reply && reply->format == 8) {
    const std::string_view db(static_cast<const char*>(xcb_get_property_value(reply.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    constexpr std::string_view kKey = "Xft.dpi:";
    for (std::size_t pos = 0; pos < db.size();) {
      std::size_t end = db.find('\n', pos);
      if (end == std::string_view::npos) end = db.size();
      const std::string_view line = db.substr(pos, end - pos);
      if (line.starts_with(kKey)) {
        const double dpi = std::atof(std::string(line.substr(kKey.size())).c_str());
        if (dpi > 0) scale = std::max(1.0, std::round(dpi / 96));
      }
      pos = end + 1;
    }
  }
  return scale;
}

std::vector<Screen> X11WindowSystem::screens() {
  const double s = displayScale();
  const std::vector<Monitor> list = monitors();
  std::vector<Screen> result;
  result.reserve(list.size());
  for (const Monitor& m : list) {
    result.push_back({MakeRect((m.x - main_.x) / s, (main_.y + main_.height - (m.y + m.height)) / s,
                               m.width / s, m.height / s),
                      s});
  }
  return result;
}

Point X11WindowSystem::mouseLocation() {
  const double s = displayScale();
  monitors();
  auto reply = Own(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
  if (!reply) return {};
  // A pixel's bottom-left corner, so that every pixel of a screen lies inside its frame.
  return {(reply->root_x - main_.x) / s, (main_.y + main_.height - 1 - reply->root_y) / s};
}

X11WindowSystem::Native& X11WindowSystem::nativeFor(Window& window) {
  Native& n = natives_[&window];
  if (n.id) return n;
  n.window = &window;
  n.id = xcb_generate_id(c_);
  place(n);
  const std::uint32_t values[] = {0, 0, 1, kWindowEvents, colormap_};
  xcb_create_window(c_, static_cast<std::uint8_t>(depth_), n.id, screen_->root,
                    static_cast<std::int16_t>(n.x), static_cast<std::int16_t>(n.y),
                    static_cast<std::uint16_t>(n.width), static_cast<std::uint16_t>(n.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                        XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                    values);
  n.surface = cairo_xcb_surface_create(c_, n.id, FindVisual(screen_, visual_), n.width, n.height);
  n.gc = xcb_generate_id(c_);
  xcb_create_gc(c_, n.gc, n.id, 0, nullptr);
  Native* native = &n;  // elements of the map stay where they are
  n.painter = DisplayPainter(
      [this, native](int width, int height) { return sharedBitmap(*native, width, height); });
  if (!cairoDevice_) cairoDevice_ = cairo_device_reference(cairo_surface_get_device(n.surface));
  return n;
}

void X11WindowSystem::place(Native& n) {
  const double s = displayScale();
  monitors();
  const Rect f = n.window->frame();
  n.scale = s;
  n.x = static_cast<int>(std::lround(main_.x + f.minX() * s));
  n.y = static_cast<int>(std::lround(main_.y + main_.height - f.maxY() * s));
  // X has no empty windows.
  n.width = std::max(1, static_cast<int>(std::lround(f.size.width * s)));
  n.height = std::max(1, static_cast<int>(std::lround(f.size.height * s)));
}

void X11WindowSystem::focus(const Native& n) {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, n.id, XCB_CURRENT_TIME);
}

void X11WindowSystem::windowChanged(Window& window, WindowChange change) {
  auto it = natives_.find(&window);
  if (it == natives_.end() && change != WindowChange::OrderedFront) return;
  Native& n = it == natives_.end() ? nativeFor(window) : it->second;
  switch (change) {
    case WindowChange::Frame: {
      place(n);
      const std::uint32_t geometry[] = {
          static_cast<std::uint32_t>(n.x), static_cast<std::uint32_t>(n.y),
          static_cast<std::uint32_t>(n.width), static_cast<std::uint32_t>(n.height)};
      xcb_configure_window(c_, n.id,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           geometry);
      cairo_xcb_surface_set_size(n.surface, n.width, n.height);
      break;
    }
    case WindowChange::OrderedFront: {
      const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
      xcb_configure_window(c_, n.id, XCB_CONFIG_WINDOW_STACK_MODE, above);
      if (!n.mapped) xcb_map_window(c_, n.id);
      n.mapped = true;
      if (window.isKeyWindow()) focus(n);
      break;
    }
    case WindowChange::OrderedOut:
      if (n.mapped) xcb_unmap_window(c_, n.id);
      n.mapped = false;
      break;
    case WindowChange::BecameKey:
      if (n.mapped) focus(n);
      break;
    case WindowChange::NeedsDisplay:
      // The window keeps the rectangles that need display until the paint takes them.
      n.dirty = true;
      return;
  }
  n.painter.invalidate();
  n.dirty = true;
}

void X11WindowSystem::windowWillClose(Window& window) {
  auto it = natives_.find(&window);
  if (it == natives_.end()) return;
  if (it->second.surface) cairo_surface_destroy(it->second.surface);
  xcb_free_gc(c_, it->second.gc);
  xcb_destroy_window(c_, it->second.id);
  natives_.erase(it);
}

xcb_window_t X11WindowSystem::nativeWindow(const Window& window) const {
  auto it = natives_.find(&window);
  return it == natives_.end() ? 0 : it->second.id;
}

int X11WindowSystem::eventFileDescriptor() const {
  return xcb_connection_has_error(c_) ? -1 : xcb_get_file_descriptor(c_);
}

X11WindowSystem::Native* X11WindowSystem::nativeWithId(xcb_window_t id) {
  for (auto& [window, n] : natives_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

void X11WindowSystem::processEvents() {
  if (xcb_connection_has_error(c_)) return;
  xcb_generic_event_t* event = xcb_poll_for_event(c_);
  for (;;) {
    for (; event; event = xcb_poll_for_event(c_)) {
      handle(event);
      std::free(event);
    }
    // One paint per window and turn, however many changes and exposures came before it.
    for (auto& [window, n] : natives_) {
      if (n.mapped && n.dirty) paint(n);
    }
    xcb_flush(c_);
    // Painting can wait for replies (cairo does), and xcb queues the events that come meanwhile:
    // the descriptor no longer shows them, so they are handled now or they would wait for
    // whatever next wakes the host's loop.
    event = xcb_poll_for_queued_event(c_);
    if (!event) return;
  }
}

void X11WindowSystem::paint(Native& n) {
  n.dirty = false;
  const std::vector<PixelRect> changed = n.painter.paint(*n.window, n.scale);
  if (changed.empty() || !n.painter.bitmap()) return;
  send(n, *n.painter.bitmap(), changed);
  ++paints_;
}

void X11WindowSystem::send(const Native& n, const Bitmap& bitmap,
                           const std::vector<PixelRect>& rects) {
  if (!rawPixels_) {
    cairo_t* cr = cairo_create(n.surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, bitmap.surface(), 0, 0);
    for (const PixelRect& r : rects) cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(n.surface);
    return;
  }
  if (n.shmSeg) {
    for (const PixelRect& r : rects) {
      xcb_shm_put_image(c_, n.id, n.gc, static_cast<std::uint16_t>(bitmap.pixelsWide()),
                        static_cast<std::uint16_t>(bitmap.pixelsHigh()),
                        static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y),
                        static_cast<std::uint16_t>(r.w), static_cast<std::uint16_t>(r.h),
                        static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint8_t>(depth_), XCB_IMAGE_FORMAT_Z_PIXMAP,
                        /*send_event=*/0, n.shmSeg, 0);
    }
    return;
  }
  // Rows of each rectangle, as many as one request carries.
  const unsigned char* data = cairo_image_surface_get_data(bitmap.surface());
  const std::size_t stride =
      static_cast<std::size_t>(cairo_image_surface_get_stride(bitmap.surface()));
  const std::size_t maxBytes =
      static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
  for (const PixelRect& r : rects) {
    const int x = std::clamp(r.x, 0, std::min(n.width, bitmap.pixelsWide()));
    const int y = std::clamp(r.y, 0, std::min(n.height, bitmap.pixelsHigh()));
    const int w = std::min(r.x + r.w, std::min(n.width, bitmap.pixelsWide())) - x;
    const int h = std::min(r.y + r.h, std::min(n.height, bitmap.pixelsHigh())) - y;
    if (w <= 0 || h <= 0) continue;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    const int rowsPerRequest = static_cast<int>(std::max<std::size_t>(1, maxBytes / rowBytes));
    for (int top = y; top < y + h; top += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, y + h - top);
      const unsigned char* first = data + static_cast<std::size_t>(top) * stride + x * 4;
      const std::size_t bytes = rowBytes * static_cast<std::size_t>(rows);
      if (rowBytes == stride) {
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, n.id, n.gc, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(top), 0, static_cast<std::uint8_t>(depth_),
                      static_cast<std::uint32_t>(bytes), first);
        continue;
      }
      rowScratch_.resize(bytes);
      for (int i = 0; i < rows; ++i)
        std::memcpy(rowScratch_.data() + rowBytes * i, first + stride * i, rowBytes);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, n.id, n.gc, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(top), 0, static_cast<std::uint8_t>(depth_),
                    static_cast<std::uint32_t>(bytes), rowScratch_.data());
    }
  }
}

void X11WindowSystem::handle(const xcb_generic_event_t* event) {
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == 0) {
    ++errors_;
    return;
  }
  if (type == xkbEvent_) {
    handleXkb(event);
    return;
  }
  // Input that was on its way while a window was hidden (a second click on Done) is not for it:
  // a hidden window takes none.
  auto shown = [this](xcb_window_t id) {
    Native* n = nativeWithId(id);
    return n && n->mapped ? n : nullptr;
  };
  auto mouse = [&shown](xcb_window_t id, std::int16_t x, std::int16_t y, EventType what) {
    Native* n = shown(id);
    if (!n) return;
    Event e;
    e.type = what;
    // A pixel's bottom-left corner in the window's y-up coordinates.
    e.locationInWindow = {x / n->scale, (n->height - 1 - y) / n->scale};
    n->dirty = true;
    n->window->sendEvent(e);
  };
  switch (type) {
    case XCB_EXPOSE: {
      auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
      if (Native* n = nativeWithId(e->window)) {
        n->painter.invalidate();
        n->dirty = true;
      }
      break;
    }
    case XCB_BUTTON_PRESS: {
      auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event);
      if (e->detail != 1) break;
      // No window manager gives an override-redirect window the focus: a press takes it.
      if (Native* n = shown(e->event)) focus(*n);
      mouse(e->event, e->event_x, e->event_y, EventType::LeftMouseDown);
      break;
    }
    case XCB_MOTION_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
      if (e->state & XCB_BUTTON_MASK_1)
        mouse(e->event, e->event_x, e->event_y, EventType::LeftMouseDragged);
      break;
    }
    case XCB_BUTTON_RELEASE: {
      auto* e = reinterpret_cast<const xcb_button_release_event_t*>(event);
      if (e->detail == 1) mouse(e->event, e->event_x, e->event_y, EventType::LeftMouseUp);
      break;
    }
    case XCB_KEY_PRESS: {
      auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
      if (Native* n = shown(e->event)) {
        // A key may change what a view shows without saying where: all of it is drawn again.
        n->painter.invalidate();
        handleKey(*n, e->detail);
      }
      break;
    }
    default:
      break;
  }
}

void X11WindowSystem::handleKey(Native& n, xcb_keycode_t keycode) {
  char text[64];
  const int length = xkb_state_key_get_utf8(keyState_, keycode, text, sizeof text);
  const std::string_view typed(text, length > 0 && length < static_cast<int>(sizeof text)
                                         ? static_cast<std::size_t>(length)
                                         : 0);
  n.dirty = true;
  if (const std::uint16_t code = KeyCodeFor(xkb_state_key_get_one_sym(keyState_, keycode))) {
    Event e;
    e.type = EventType::KeyDown;
    e.keyCode = code;
    e.characters = std::string(typed);
    n.window->sendEvent(e);
  } else if (IsPrintable(typed)) {
    n.window->insertText(typed);
  }
}

void X11WindowSystem::keymapChanged(std::uint32_t time) {
  // The server's mapping may have changed again since this event (a key mapped for a moment and
  // back): the watcher's copy from the time of the event is the one the next presses were typed
  // with. It has it within milliseconds; the wait is bounded for a watcher that cannot keep up.
  constexpr std::chrono::milliseconds kPatience{250};
  const KeymapChange change = keymapChanges_.next(time);
  KeymapPtr copy = keymapWatcher_ ? keymapWatcher_->takeMappingAfter(change, kPatience) : nullptr;
  if (!copy || !reloadKeymap(std::move(copy))) reloadKeymap();
}

void X11WindowSystem::handleXkb(const xcb_generic_event_t* event) {
  const auto* any = reinterpret_cast<const XkbEventHeader*>(event);
  if (any->deviceID != keyboardId_) return;
  switch (any->xkbType) {
    // Only changes of the key codes are selected for a new keyboard.
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY:
      keymapChanged(any->time);
      break;
    case XCB_XKB_STATE_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
      xkb_state_update_mask(keyState_, e->baseMods, e->latchedMods, e->lockedMods,
                            static_cast<xkb_layout_index_t>(e->baseGroup),
                            static_cast<xkb_layout_index_t>(e->latchedGroup), e->lockedGroup);
      break;
    }
    default:
      break;
  }
}

}  // namespace addon::platform
