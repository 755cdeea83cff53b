// Whole-file replacement of JSON data files.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velunara {

// Writes `value` in the JSON dialect (json.h), without a trailing newline,
// to the file `path`, replacing any file there: the file holds either its
// old content or the whole new one. No error means the new content is in
// place. The encoder's and the file system's errors are returned unchanged;
// on any failure the old file is untouched and the temporary file is gone.
// REQUIRES: the caller serializes writers of one path.
error atomicJSON(const std::string& path, const nlohmann::ordered_json& value);

// The directory that holds `path`, with '/' and '\' both taken as
// separators: "a/b.json" -> "a", "b.json" -> ".", "/b.json" -> "/",
// "C:\b.json" -> "C:\".
std::string dirOf(std::string_view path);

}  // namespace velunara
