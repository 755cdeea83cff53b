// The answers every part of the service writes alike: JSON bodies, the
// error shape, the interface version and the 421 to another user's client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http/message.h"
#include "core/service/clients.h"

namespace velunara {

// The interface version sent to the web application.
inline constexpr std::string_view interfaceVersion = "1.0.1";

// The answers to a client that is not the connector's own user in its own
// logon session (421): the connector on the port belongs to someone else,
// and says whose turn it is to act.
inline constexpr std::string_view otherSessionText =
    "O conector em execução neste computador pertence à sua conta em outra sessão do "
    "Windows. Para usar o desta sessão, saia da sua conta na outra sessão e depois execute "
    "o Velunaria-Conector.exe novamente.";
inline constexpr std::string_view otherAccountText =
    "O conector em execução neste computador pertence a outra conta do Windows ou a um "
    "programa do sistema. Para usar o seu, essa conta precisa sair do Windows; depois "
    "execute o Velunaria-Conector.exe novamente.";

// The 421 answer to a client whose requests this connector must not serve:
// the sentence for `client`, and the connection closed after it, unread
// body and all.
void respondMisdirected(http::responseWriter& w, peerVerdict client);

// Writes `body`, one value encoded in the JSON dialect, as the answer with
// `status`, followed by a line feed.
void respond(http::responseWriter& w, int status, std::string_view body);
// Writes `body`, one value encoded in the JSON dialect with its line feed,
// as the answer with status 200, shared rather than copied: for an answer
// that many requests send.
void respondShared(http::responseWriter& w, std::shared_ptr<const std::string> body);
// The error answer's body, encoded: {"error": text}.
std::string errorBody(std::string_view text);

}  // namespace velunara
