// Whole-file replacement of JSON data files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace velunara {

// Writes `text`, a value the caller has encoded in the JSON dialect (json.h)
// without a trailing newline, to the file `path`, replacing any file there:
// the file holds either its old content or the whole new one. No error
// means the new content is in place. The file system's errors are returned
// unchanged; on any failure the old file is untouched and the temporary
// file is gone. The caller encodes, so that it can keep one buffer for
// every write of a file. The rename into place, and the clean-up of the
// temporary file after a failure, wait for other programs that hold either
// file until `patientUntil` (platform.h).
// REQUIRES: the caller serializes writers of one path.
error atomicJSON(const std::string& path, std::string_view text,
                 platform::deadline patientUntil = {});

}  // namespace velunara
