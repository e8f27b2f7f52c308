#include "platform/x11_keymap_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a member "explicit"; C++ needs another spelling while reading it.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdlib>

namespace addon::platform {

namespace {

// Copies kept for a window system that falls behind; older ones are of no use to it any more.
constexpr std::size_t kMaxCopies = 256;

bool Before(const KeymapChange& a, const KeymapChange& b) {
  return a.time != b.time ? a.time < b.time : a.ordinal < b.ordinal;
}

}  // namespace

struct X11KeymapWatcher::Connection {
  xcb_connection_t* c = nullptr;
  std::uint8_t xkb_event = 0;
  std::int32_t device = -1;

  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  // The keyboard's mapping as the server has it now. (Not through the keymap's text form: it
  // leaves out keys without a name, and the spare key that an input tool maps has none.)
  KeymapPtr read() const {
    xkb_context* context = xkb_context_new(static_cast<xkb_context_flags>(
        XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return nullptr;
    KeymapPtr keymap(
        xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    xkb_context_unref(context);  // the keymap holds it
    return keymap;
  }
};

bool SelectKeyboardEvents(xcb_connection_t* c, std::int32_t device, std::uint16_t stateParts) {
  const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                               XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                               (stateParts ? XCB_XKB_EVENT_TYPE_STATE_NOTIFY : 0);
  constexpr std::uint16_t kMapParts =
      XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
      XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
      XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.affectState = stateParts;
  details.stateDetails = stateParts;
  auto cookie = xcb_xkb_select_events_aux_checked(c, static_cast<xcb_xkb_device_spec_t>(device),
                                                  events, 0, 0, kMapParts, kMapParts, &details);
  if (auto* error = xcb_request_check(c, cookie)) {
    std::free(error);
    return false;
  }
  return true;
}

void KeymapDeleter::operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }

std::unique_ptr<X11KeymapWatcher> X11KeymapWatcher::start(const char* display) {
  auto x = std::make_unique<Connection>();
  x->c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(x->c)) return nullptr;
  if (!xkb_x11_setup_xkb_extension(
          x->c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
          XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &x->xkb_event, nullptr)) {
    return nullptr;
  }
  x->device = xkb_x11_get_core_keyboard_device_id(x->c);
  if (x->device < 0) return nullptr;
  if (!SelectKeyboardEvents(x->c, x->device, 0)) return nullptr;
  std::unique_ptr<X11KeymapWatcher> watcher(new X11KeymapWatcher);
  watcher->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (watcher->stop_fd_ < 0) return nullptr;
  watcher->x_ = std::move(x);
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

X11KeymapWatcher::~X11KeymapWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

void X11KeymapWatcher::run() {
  KeymapChangeCounter counter;
  for (;;) {
    // Each change is read as soon as its event is: the events that arrive while a mapping is
    // being read wait in xcb's queue and come out of it first.
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->c)) {
      const auto* any = reinterpret_cast<const XkbEventHeader*>(event);
      if ((event->response_type & 0x7f) == x_->xkb_event && any->deviceID == x_->device &&
          (any->xkbType == XCB_XKB_MAP_NOTIFY || any->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY)) {
        const KeymapChange change = counter.next(any->time);
        KeymapPtr keymap = x_->read();
        std::lock_guard lock(mutex_);
        copies_.push_back({change, std::move(keymap)});
        if (copies_.size() > kMaxCopies) copies_.pop_front();
        last_ = change;
        changed_.notify_all();
      }
      std::free(event);
    }
    if (xcb_connection_has_error(x_->c)) break;
    pollfd fds[] = {{xcb_get_file_descriptor(x_->c), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool X11KeymapWatcher::reached(KeymapChange change) const {
  return ended_ || (last_ && !Before(*last_, change));
}

KeymapPtr X11KeymapWatcher::takeMappingAfter(KeymapChange change,
                                             std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience, [&] { return reached(change); });
  KeymapPtr keymap;
  while (!copies_.empty() && !Before(change, copies_.front().change)) {
    if (copies_.front().change == change) keymap = std::move(copies_.front().keymap);
    copies_.pop_front();
  }
  return keymap;
}

}  // namespace addon::platform
