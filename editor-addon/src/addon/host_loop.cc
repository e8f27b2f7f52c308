#include "addon/host_loop.h"

#include <uv.h>

#include "platform/window_system.h"

namespace addon {

namespace {

// Both handles are unreferenced: watching the display never keeps the host's loop alive by
// itself; a registered callback does (module_state.h).
uv_poll_t gDisplayWatch;
uv_prepare_t gEachTurn;
bool gStarted = false;

void Pump() {
  platform::WindowSystem* ws = platform::CurrentWindowSystem();
  if (!ws) return;
  ws->processEvents();
  // A lost connection stays readable for ever; stop watching it.
  if (ws->eventFileDescriptor() < 0 && uv_is_active(reinterpret_cast<uv_handle_t*>(&gDisplayWatch)))
    uv_poll_stop(&gDisplayWatch);
}

}  // namespace

void StartWindowSystem(napi_env env) {
  if (gStarted) return;
  gStarted = true;
  platform::WindowSystem* ws = platform::ChooseWindowSystem();
  if (!ws) return;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return;
  // Readable: new events. Each turn, before the loop waits: events that xcb read while waiting
  // for a reply, and one paint of what the turn's JavaScript changed.
  if (uv_poll_init(loop, &gDisplayWatch, ws->eventFileDescriptor()) == 0) {
    uv_poll_start(&gDisplayWatch, UV_READABLE, [](uv_poll_t*, int, int) { Pump(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&gDisplayWatch));
  }
  uv_prepare_init(loop, &gEachTurn);
  uv_prepare_start(&gEachTurn, [](uv_prepare_t*) { Pump(); });
  uv_unref(reinterpret_cast<uv_handle_t*>(&gEachTurn));
}

}  // namespace addon
