// The listener's socket settings on POSIX systems.

#include <fcntl.h>
#include <sys/socket.h>

#include "platform/platform.h"
#include "platform/posix/base_posix.h"

namespace velunara::platform {

error setListenerAddressPolicy(std::uintptr_t socket) {
  // A restarted connector binds at once even while connections of its
  // predecessor wait out TIME_WAIT. POSIX keeps an active listener exclusive
  // regardless, so no other program can bind beside it.
  const int one = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return posix::lastError();
  }
  return {};
}

void makeNonInheritable(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace velunara::platform
