// Model.download and Model.download_async over the model downloader, and the progress-
// reporting form the command-line tool uses.
#pragma once

#include "binding.h"

namespace qel::py {

// Adds the two static methods to `model_class` and the tool's _download_with_progress to `m`.
void bind_download(nb::module_& m, nb::handle model_class);

}  // namespace qel::py
