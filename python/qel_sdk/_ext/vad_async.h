// VadAsync, the asyncio wrapper of the voice activity detector.
#pragma once

#include "binding.h"

namespace qel::py {

// Defines VadAsync on `m`.
void bind_vad_async(nb::module_& m);

}  // namespace qel::py
