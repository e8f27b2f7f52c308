#include "addon/module_state.h"

#include <memory>

namespace addon {

Napi::ThreadSafeFunction g_tsfn;
bool g_hasCallback = false;
std::string g_cancelLabel = "Cancel";
std::string g_doneLabel = "Done";

namespace {

// One result on its way from EmitResult to the JavaScript thread; owned by the queue until the
// delivery step has run or the call was refused.
struct ResultRecord {
  std::string action;
  std::vector<std::uint8_t> bytes;
};

// Runs on the JavaScript thread once per queued record.
void DeliverResult(Napi::Env env, Napi::Function callback, ResultRecord* raw) {
  std::unique_ptr<ResultRecord> record(raw);
  if (env == nullptr || callback.IsEmpty()) return;  // dropped while the runtime shuts down
  Napi::Value image = record->bytes.empty() ? env.Null()
                                            : Napi::Buffer<std::uint8_t>::Copy(
                                                  env, record->bytes.data(), record->bytes.size());
  // An exception thrown by the callback stays pending and reaches the runtime.
  callback.Call(env.Undefined(), {Napi::String::New(env, record->action), image});
}

}  // namespace

void RegisterCallback(Napi::Env env, const Napi::Function& callback) {
  g_tsfn = Napi::ThreadSafeFunction::New(env, callback, "ScreenshotEditorCallback",
                                         /*maxQueueSize=*/0, /*initialThreadCount=*/1,
                                         static_cast<void*>(nullptr), [](Napi::Env, void*) {});
  g_hasCallback = true;
}

void ReleaseCallback() {
  if (!g_hasCallback) return;
  // An empty function (its making failed) has nothing to release; Node-API would abort the
  // process on a null handle.
  if (static_cast<napi_threadsafe_function>(g_tsfn) != nullptr) g_tsfn.Release();
  g_tsfn = Napi::ThreadSafeFunction();
  g_hasCallback = false;
}

void EmitResult(const char* action, const std::vector<std::uint8_t>* data) {
  if (!g_hasCallback) return;
  auto record = std::make_unique<ResultRecord>();
  record->action = action;
  if (data && !data->empty()) record->bytes = *data;
  // Queuing on an empty function counts as refused (Node-API would abort on a null handle).
  if (static_cast<napi_threadsafe_function>(g_tsfn) == nullptr) return;
  if (g_tsfn.NonBlockingCall(record.get(), DeliverResult) == napi_ok) record.release();
}

}  // namespace addon
