// Feeds arbitrary bytes to the manifest reader. Whatever it accepts must be JSON at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "downloader/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = qel::downloader::manifest::parse(text);
  if (manifest.ok() && !nlohmann::json::accept(text)) std::abort();
  return 0;
}
