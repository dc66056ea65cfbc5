// The Enroller class: speaker voiceprints from whole buffers of audio.
#pragma once

#include "binding.h"

namespace qel::py {

// Defines Enroller on `m` (its __module__ is the public package).
void bind_enroller(nb::module_& m);

}  // namespace qel::py
