// What the editor window needs of the module: the two button titles and the result hand-over to
// the registered JavaScript callback. Free of Node-API types, so the editor builds without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace addon {

// Titles of the Cancel and Done buttons; read when a toolbar is built.
extern std::string g_cancelLabel;
extern std::string g_doneLabel;

// Queues (action, bytes) for the registered callback without waiting for it; the callback runs
// later on the JavaScript thread. Lost when no callback is registered. `data` may be null.
void EmitResult(const char* action, const std::vector<std::uint8_t>* data);

}  // namespace addon
