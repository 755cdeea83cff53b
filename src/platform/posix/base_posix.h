// What the POSIX implementation stands on: the system's errors as the
// program's error values.
#pragma once

#include "base/error.h"

namespace velunara::platform::posix {

// The system's own description of `errnum` (strerror).
error systemError(int errnum);
// systemError(errno).
error lastError();

}  // namespace velunara::platform::posix
