// The named event through which the installer and the uninstaller reach a
// running connector of the same logon session.
#pragma once

#include "platform/windows/base.h"

namespace velunara::win {

// Session-local, manual reset; created only by the serving role.
inline constexpr wchar_t stopEventName[] =
    L"Local\\Velunaria.Letravento.Conector.Parar.1";

// Asks the connector of this logon session, if any, to stop; does not wait.
void stopServer();

// The presence test: a handle (with SYNCHRONIZE only) to the stop event when
// a serving process still holds it, else an empty handle. The event exists
// until the connector has unregistered its fonts and closed it.
handle openPresence();

}  // namespace velunara::win
