// Asks the connector of this logon session to stop, as the installer and the
// uninstaller do, and returns at once: callers that need the connector gone
// wait for its process (or for the presence test) themselves.
#include "windows/stop_event.h"

int wmain() {
  velunara::app::stopServer();
  return 0;
}
