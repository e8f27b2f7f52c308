// The Node-API face of the add-on: `open` and `close`, and the module's one editor.
#include <napi.h>

#include <memory>
#include <string>

#include "addon/host_loop.h"
#include "addon/module_state.h"
#include "editor/editor_controller.h"
#include "platform/strings.h"

#ifdef EDITOR_ADDON_TEST_DRIVER
#include "addon/test_driver.h"
#endif

namespace addon {

// Owned; never destroyed at exit (the module installs no clean-up), only when replaced.
editor::EditorController* g_controller = nullptr;

namespace {

constexpr const char* kUsageError = "open(path, callback) requires (string, function)";

// Replaces the title in `slot` by the string option `key`; true when the title changed.
bool SetLabel(std::string& slot, const Napi::Object& options, const char* key) {
  // Leaves the slot untouched and returns false for a missing, non-string or empty option, a
  // failed conversion, or a title equal to the current one. Only a real change counts.
  if (!options.Has(key)) return false;
  const Napi::Value value = options.Get(key);
  if (!value.IsString()) return false;
  const std::string text = value.As<Napi::String>().Utf8Value();
  if (text.empty()) return false;
  std::optional<std::string> title = platform::StringWithUTF8String(text.c_str());
  if (!title) return false;
  if (*title == slot) return false;
  slot = std::move(*title);
  return true;
}

Napi::Value Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsFunction()) {
    Napi::Error::New(env, kUsageError).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();

  bool titlesChanged = false;
  if (info.Length() >= 3 && info[2].IsObject()) {
    const Napi::Object options = info[2].As<Napi::Object>();
    // Both calls run before they are combined, so both labels get updated; a `||` across the calls
    // would skip the second once the first changed.
    const bool cancelChanged = SetLabel(g_cancelLabel, options, "cancel");
    const bool doneChanged = SetLabel(g_doneLabel, options, "done");
    titlesChanged = cancelChanged || doneChanged;
  }

  // Any earlier callback is released first, so a second open replaces the first caller's callback.
  ReleaseCallback();
  RegisterCallback(env, info[1].As<Napi::Function>());

  // The controller is rebuilt when a title changed, because the existing toolbar holds the old
  // titles. Its panel is closed before it is deleted.
  if (titlesChanged && g_controller) {
    g_controller->closePanel();
    delete g_controller;
    g_controller = new editor::EditorController();
  } else if (!g_controller) {
    g_controller = new editor::EditorController();
  }

  const std::optional<std::string> platformPath = platform::StringWithUTF8String(path.c_str());
  const bool opened = platformPath && g_controller->openWithImagePath(*platformPath);
  // A failed open leaves no callback registered, so no result can reach a caller that was told
  // false.
  if (!opened) ReleaseCallback();
  return Napi::Boolean::New(env, opened);
}

Napi::Value Close(const Napi::CallbackInfo& info) {
  if (g_controller) g_controller->closePanel();
  ReleaseCallback();
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  StartWindowSystem(env);
  exports.Set("open", Napi::Function::New(env, Open));
  exports.Set("close", Napi::Function::New(env, Close));
#ifdef EDITOR_ADDON_TEST_DRIVER
  AddTestDriver(env, exports);
#endif
  return exports;
}

}  // namespace
}  // namespace addon

// Declares Node-API version 8 to the runtime.
extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, addon::Init);
}
