// ProcessorAsync, the asyncio wrapper of the processor.
#pragma once

#include "binding.h"

namespace qel::py {

// Defines ProcessorAsync on `m`.
void bind_processor_async(nb::module_& m);

}  // namespace qel::py
