// The test module's driver: acts as a user on the editor window and reports its state. Built into
// the test-only module alone; the production module never carries it.
#pragma once

#include <napi.h>

namespace addon {

// Sets exports.driver.
void AddTestDriver(Napi::Env env, Napi::Object exports);

}  // namespace addon
