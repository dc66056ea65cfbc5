// The catalogue's manifest as typed records, read from its JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::downloader::manifest {

struct ModelMetadata {
  std::string file;                   // path of the model file under the catalogue base URL
  std::string filename;               // local file name, a single plain component
  std::string checksum;               // SHA-256 as hexadecimal digits, any letter case
  std::optional<std::uint64_t> size;  // bytes of the model file, when the catalogue says
};

struct Model {
  std::map<std::string, ModelMetadata> versions;  // "v" + format version -> entry
};

struct Manifest {
  std::map<std::string, Model> models;  // model identifier -> model
};

// Strict JSON (no comments, trailing commas or trailing data). Keys not listed are ignored;
// an entry's optional `size` is a non-negative integer. A listed key given twice in one
// object, a missing (required) or mistyped one, or an entry whose
// filename is not a plain file name fails with a description that says where. Inside the
// models and versions objects a repeated identifier replaces the earlier one.
Result<Manifest, std::string> parse(std::string_view text);

// Whether `name` is one plain file-name component: not empty, ".", ".." and free of "/",
// "\\" and NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace qel::downloader::manifest
