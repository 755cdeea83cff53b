#include "windows/stop_event.h"

namespace velunara::win {

void stopServer() {
  handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName));
  if (!event) return;  // no connector in this logon session
  SetEvent(event.get());
}

handle openPresence() {
  return handle(OpenEventW(SYNCHRONIZE, FALSE, stopEventName));
}

}  // namespace velunara::win
