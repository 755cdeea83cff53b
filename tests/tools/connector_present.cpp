// The presence test as a program: exit code 0 while a serving connector of
// this logon session still holds its stop event, 1 when none is left.
#include "windows/stop_event.h"

int wmain() {
  return velunara::app::openPresence() ? 0 : 1;
}
