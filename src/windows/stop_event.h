// The named event through which the installer and the uninstaller reach a
// running connector of the same logon session.
#pragma once

#include "windows/app_layout.h"
#include "platform/windows/base_windows.h"

namespace velunara::app {

// The event (stopEventName, session-local, manual reset) is created only by
// the serving role.

// Asks the connector of this logon session, if any, to stop; does not wait.
void stopServer();

// The presence test: a handle (with SYNCHRONIZE only) to the stop event when
// a serving process still holds it, else an empty handle. The event exists
// until the connector has unregistered its fonts and closed it.
win::handle openPresence();

}  // namespace velunara::app
