// What the job channel's files share beyond types.h, and its tests reach. Only this module's
// files and tests include it.
#pragma once

#include "internal/hivra/types.h"

namespace brenlow::hivra {

// Fills an empty Model from the "model" member of the job's context object.
void resolveJobModel(JobRequest& job);

}  // namespace brenlow::hivra
