// Font file inspection: decides whether uploaded bytes are one TrueType or
// OpenType font, picks the extension the catalog stores it under, and reads
// the family and menu names from its name table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace velunara {

struct inspection {
  std::string ext;     // ".ttf" or ".otf"
  std::string family;  // best of name IDs 4, 16, 1; may be empty
  std::string menu;    // best of name IDs 16, 1; may be empty
};

// Inspects the first `size` bytes of `file` (the count the caller wrote; it
// bounds every table, and the file's length on disk is not consulted). Reads
// only the header, the table directory and the name table, by absolute
// position, so the file's own position and state are left alone.
//
// Every rejection, a short or failed read included, returns notAFontError()
// itself, so callers can recognise it with `is`. Names are UTF-8, at most 512
// characters, free of characters below U+0020 and of U+007F, and trimmed of
// White_Space at both ends.
std::expected<inspection, error> inspect(const readerAt& file, std::int64_t size);

}  // namespace velunara
