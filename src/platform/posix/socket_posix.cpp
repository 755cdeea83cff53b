// The listener's socket settings on POSIX systems.

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace velunara::platform {

namespace {
error socketError(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, not necessarily in buf.
  return error::make(strerror_r(errnum, buf, sizeof buf));
}
}  // namespace

error setListenerAddressPolicy(std::uintptr_t socket) {
  // As Go does: a restarted connector binds at once even while connections
  // of its predecessor wait out TIME_WAIT. POSIX keeps an active listener
  // exclusive regardless.
  const int one = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return socketError(errno);
  }
  return {};
}

void makeNonInheritable(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace velunara::platform
