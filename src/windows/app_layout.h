// The names only the Windows program uses: the application directory's
// folders under LocalAppData, the connector's registry entries and its stop
// event. The names every platform shares (files, temporary prefixes, the
// address) are in core/app_layout.h.
#pragma once

#include <string_view>

namespace velunara::app {

// The application directory: %LocalAppData%\Velunaria\Conector.
inline constexpr std::string_view vendorDirName = "Velunaria";
inline constexpr std::string_view applicationDirName = "Conector";

// The connector's entries in the current user's registry: the one in the
// list of installed applications, and the value that starts it at every
// logon.
inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelunariaLetraventoConector";
inline constexpr std::string_view runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view runValue = "VelunariaLetravento";

// The named event through which the installer and the uninstaller reach the
// running connector of the same logon session (session-local).
inline constexpr wchar_t stopEventName[] = L"Local\\Velunaria.Letravento.Conector.Parar.1";

}  // namespace velunara::app
