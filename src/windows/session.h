// Whether the logon session the connector runs in is the one somebody is
// using. With fast user switching or Remote Desktop, the sessions of users
// who switched away stay signed in, their connectors running; a question
// put to such a session would be seen by nobody.
#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <optional>

namespace velunara::app {

// The connect state of this program's own session, as Windows reports it;
// nullopt when it could not be asked.
std::optional<WTS_CONNECTSTATE_CLASS> ownSessionState();

// Whether a session in `state` counts as in use: active at the console or
// a remote desktop, or shadowed (watched, and so in use too). A state that
// could not be read counts as in use: only Windows' word that the session
// is disconnected (or any other state) turns a page away.
bool sessionStateInUse(std::optional<WTS_CONNECTSTATE_CLASS> state);

// sessionStateInUse(ownSessionState()): the service's `sessionActive`.
bool sessionInUse();

}  // namespace velunara::app
