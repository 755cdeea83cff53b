// Installation for the current Windows user.
#pragma once

#include <string>

#include "base/error.h"

namespace velunara::app {

// Offers to install the running program into `dir` (the application
// directory), enter it among the user's installed applications, start it at
// every logon and now. No error when the user declined or all went well.
error install(const std::string& dir);

}  // namespace velunara::app
