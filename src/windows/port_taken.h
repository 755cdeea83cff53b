// Who holds the connector's address when its bind fails, and the sentence
// that tells the user so. The port belongs to the whole machine: another
// Windows user signed in on the same computer (fast user switching, Remote
// Desktop) may be running a connector of their own on it, and Windows may
// have set the port aside for Hyper-V, WinNAT or WSL.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace velunara::app {

// The bind failed, and nothing better is known (another connector of this
// user, or a program of this user, or a holder that cannot be looked up).
inline constexpr std::string_view portTakenText =
    "Outra instância ou aplicativo já usa o endereço do conector.";
// A listener of another account (or of a program we may not look into)
// holds the address.
inline constexpr std::string_view portOfOtherUserText =
    "O endereço do conector neste computador está em uso pelo conector de outro usuário do "
    "Windows ou por outro programa. O seu conector volta a funcionar depois que esse usuário "
    "sair da conta dele e você executar o Velunaria-Conector.exe novamente.";
// Nobody listens on the address, and the bind was refused with access
// denied: the port lies in a range that Windows excluded.
inline constexpr std::string_view portReservedText =
    "O Windows reservou a porta local 47736, usada pelo conector, para outro uso (como "
    "Hyper-V, WSL ou contêineres). Para ver as faixas reservadas, execute no Prompt de "
    "Comando: netsh interface ipv4 show excludedportrange protocol=tcp";
// The installer started the connector and never found it running.
inline constexpr std::string_view notStartedText =
    "O conector foi instalado, mas não iniciou. Verifique se outro aplicativo ocupa a porta "
    "local 47736.";

// What the system tells about a failed bind of 127.0.0.1:port.
struct portHolderFacts {
  // The bind's Winsock error code; 0 when unknown.
  int bindError = 0;
  // The table of listening sockets could be read.
  bool tableRead = false;
  // It holds a listener on the port, on 127.0.0.1 or on every address.
  bool listenerFound = false;
  // The listener's process, and what opening it told.
  std::uint32_t pid = 0;
  platform::peerFacts::openResult process = platform::peerFacts::openResult::notTried;
  std::optional<bool> sameUser;
};

enum class portTakenCause {
  unexplained,  // nothing found that names the holder
  otherUser,    // another account's listener, or one we may not look into
  reserved,     // no listener, and access denied: a range Windows excluded
};

// The cause that the facts support; like the check of a connection's
// client, only evidence changes today's sentence.
portTakenCause decidePortTaken(const portHolderFacts& f);

// Looks up the listeners on `port` after a bind that failed with
// `bindError`. Reads the system's table of listeners: for a failure at
// start, not for a thread that others wait on.
portHolderFacts findPortHolder(std::uint16_t port, int bindError);

// The serving role's sentence for a failed bind of 127.0.0.1:port.
std::string_view bindFailureText(std::uint16_t port, int bindError);

// The Winsock error code of an exclusive bind of 127.0.0.1:port, made and
// closed at once; 0 when the bind succeeded (or no socket could be made).
int exclusiveBindError(std::uint16_t port);

// The installer's sentence when the connector it started never showed up:
// the port's own sentence when the finding names a cause, else
// notStartedText.
std::string_view notStartedTextFor(std::uint16_t port);

}  // namespace velunara::app
