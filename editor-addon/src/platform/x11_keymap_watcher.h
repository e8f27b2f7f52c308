// The keyboard's mapping as it was right after each change, read on a connection and a thread of
// its own.
//
// An input tool that types a character missing from the layout maps a spare key to it, presses
// the key and maps it back a few milliseconds later. A client learns of each change from an XKB
// event in its queue, but the mapping can only be asked of the server, which answers with the
// mapping of the moment: a window that reads its queue after a long paint asks after the key was
// mapped back, and the press in between decodes to nothing (or to a character mapped later). The
// watcher does nothing but wait for these events and reads the mapping as each one arrives; the
// window system, reaching the same event in its own queue, takes that copy and decodes the key
// presses that follow with it. A mapping replaced again before the watcher's read reaches the
// server (the tool's own pause, some milliseconds) cannot be had by any client.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct xkb_keymap;

namespace addon::platform {

struct KeymapDeleter {
  void operator()(xkb_keymap* keymap) const;
};
// A keymap with a context of its own, so that it can move from one thread to another: xkbcommon
// counts the references to a context without locking.
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;

// The start of every XKB event.
struct XkbEventHeader {
  std::uint8_t response_type;
  std::uint8_t xkbType;
  std::uint16_t sequence;
  xcb_timestamp_t time;
  std::uint8_t deviceID;
};

// Selects the XKB events of `device` that report a change of its mapping (a new keyboard's key
// codes, any part of the map), and those of the state parts `stateParts` (may be none). The
// window system and the watcher select the same changes, so that both count them alike. False
// when the server refuses.
bool SelectKeyboardEvents(xcb_connection_t* c, std::int32_t device, std::uint16_t stateParts);

// Names one change of the mapping the same way on every connection that selects the same XKB
// events: the server time of its event and how many changes before it had the same time.
struct KeymapChange {
  std::uint32_t time = 0;
  std::uint32_t ordinal = 0;
  bool operator==(const KeymapChange&) const = default;
};

// Counts the changes of one connection's events, in the order they arrive.
class KeymapChangeCounter {
 public:
  KeymapChange next(std::uint32_t time) {
    ordinal_ = count_ > 0 && time == last_ ? ordinal_ + 1 : 0;
    last_ = time;
    ++count_;
    return {time, ordinal_};
  }

 private:
  std::uint32_t last_ = 0;
  std::uint32_t ordinal_ = 0;
  std::uint64_t count_ = 0;
};

class X11KeymapWatcher {
 public:
  // Connects to `display` (null: the one DISPLAY names) and starts watching. Null when the
  // display cannot be reached or lacks the keyboard extension.
  static std::unique_ptr<X11KeymapWatcher> start(const char* display);
  // Stops the thread and waits for it.
  ~X11KeymapWatcher();
  X11KeymapWatcher(const X11KeymapWatcher&) = delete;
  X11KeymapWatcher& operator=(const X11KeymapWatcher&) = delete;

  // The mapping read right after `change`, once the watcher has come that far (waiting up to
  // `patience` for it); null when it has no copy of it. Copies of that change and of earlier ones
  // are dropped.
  KeymapPtr takeMappingAfter(KeymapChange change, std::chrono::milliseconds patience);

 private:
  struct Copy {
    KeymapChange change;
    KeymapPtr keymap;  // null when it could not be read
  };
  X11KeymapWatcher() = default;
  void run();
  bool reached(KeymapChange change) const;

  struct Connection;
  std::unique_ptr<Connection> x_;
  int stop_fd_ = -1;  // an eventfd that ends the thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Copy> copies_;           // oldest first
  std::optional<KeymapChange> last_;  // the latest change read
  bool ended_ = false;                // the thread has stopped
  std::thread thread_;
};

}  // namespace addon::platform
