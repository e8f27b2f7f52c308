// The module-wide callback slot: the registered JavaScript callback as a thread-safe function.
// Registering and releasing run on the JavaScript thread (result.h has the titles and EmitResult).
#pragma once

#include <napi.h>

#include "addon/result.h"

namespace addon {

extern Napi::ThreadSafeFunction g_tsfn;
extern bool g_hasCallback;

// Makes the thread-safe function on `callback` and stores it. When Node-API refuses, the wrapper
// library throws its error and the slot holds an empty function, still counted as registered.
void RegisterCallback(Napi::Env env, const Napi::Function& callback);
// Releases the registered callback, when there is one, without calling it. Results already queued
// for it are still delivered.
void ReleaseCallback();

}  // namespace addon
