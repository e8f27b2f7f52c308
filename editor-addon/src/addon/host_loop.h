// The window system inside the host's event loop. When the module loads it chooses the window
// system (X11 when a display is reachable, headless otherwise); a real one has its events read
// and its windows painted from the host runtime's own loop, on the JavaScript thread.
#pragma once

#include <node_api.h>

namespace addon {

// Once per process; later calls (another environment) change nothing.
void StartWindowSystem(napi_env env);

}  // namespace addon
