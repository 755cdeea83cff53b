#include "platform/posix/base_posix.h"

#include <cerrno>
#include <cstring>

namespace velunara::platform::posix {

error systemError(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, not necessarily in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return error::make(text);
}

error lastError() { return systemError(errno); }

}  // namespace velunara::platform::posix
