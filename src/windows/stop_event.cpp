#include "windows/stop_event.h"

namespace velunara::app {

void stopServer() {
  win::handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName));
  if (!event) return;  // no connector in this logon session
  SetEvent(event.get());
}

win::handle openPresence() {
  return win::handle(OpenEventW(SYNCHRONIZE, FALSE, stopEventName));
}

}  // namespace velunara::app
