// Where the connector keeps its things: the names of the application
// directory's files and folders, the temporary files' prefixes and the
// loopback address. Every part of the program, and every test fixture,
// spells them from here; the names only the Windows program uses (the
// directory's place, registry entries, the stop event) are in
// windows/app_layout.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace velunara {

// In the application directory.
inline constexpr std::string_view installedFileName = "Velunaria-Conector.exe";
inline constexpr std::string_view removerFileName = "remover.cmd";
inline constexpr std::string_view browsersFileName = "navegadores.json";
inline constexpr std::string_view catalogDirName = "fontes-ativas";
// In the catalog directory, beside the stored fonts (<id>.ttf, <id>.otf).
inline constexpr std::string_view catalogFileName = "ativas.json";

// Temporary files: each name is the prefix and a random number of at most
// `tempSuffixDigits` decimal digits. An upload in the catalog directory; a
// JSON file's replacement beside it; the installer's copy of the program in
// the application directory.
inline constexpr std::string_view fontTempPrefix = ".font-";
inline constexpr std::string_view writeTempPrefix = ".write-";
inline constexpr std::string_view installTempPrefix = ".instalar-";
inline constexpr std::size_t tempSuffixDigits = 10;  // a 32-bit number

// The connector's address on the loopback interface.
inline constexpr const char* listenAddress = "127.0.0.1";
inline constexpr unsigned short listenPort = 47736;
// The only Host header the connector answers to.
inline constexpr std::string_view serviceHost = "127.0.0.1:47736";

// serviceHost is listenAddress, a colon and listenPort.
consteval bool hostMatchesAddress() {
  const std::string_view address = listenAddress;
  if (!serviceHost.starts_with(address) || serviceHost.size() <= address.size() + 1 ||
      serviceHost[address.size()] != ':') {
    return false;
  }
  unsigned port = 0;
  for (char c : serviceHost.substr(address.size() + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port == listenPort;
}
static_assert(hostMatchesAddress(), "serviceHost must name listenAddress and listenPort");

}  // namespace velunara
