// VadAsync, the asyncio wrapper of the voice activity detector.
#pragma once

#include "binding.h"

namespace qel::py {

// Defines VadAsync on `m` (nothing while the detector classes are not part of the build).
void bind_vad_async(nb::module_& m);

}  // namespace qel::py
