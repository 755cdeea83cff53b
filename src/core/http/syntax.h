// The plain text rules of HTTP/1.1 that the server applies by itself: request
// targets, percent escapes, header names and Host values, token lists, dates,
// status lines and the answers given before any handler runs. No sockets
// here; every rule is a function of its text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/message.h"

namespace velunara::http {

// `in` with every "%XY" replaced by the byte 0xXY and, when `plusIsSpace`
// (the query form), every '+' by a blank; nullopt when a '%' is not followed
// by two hexadecimal digits. The bytes are not checked for UTF-8.
std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace = false);

// True when the comma-separated header value holds `token`, ignoring case
// and the blanks around items.
bool hasToken(std::string_view value, std::string_view token);

// A request target split into its decoded path and its raw query.
struct requestTarget {
  std::string path;
  std::string rawQuery;
};
// Accepts the origin form ("/p?q"), the absolute form ("http://h/p?q"), "*"
// and, for CONNECT, an authority (empty path). Nullopt for anything else or a
// bad escape in the path.
std::optional<requestTarget> parseTarget(std::string_view method, std::string_view target);

// The bytes a Host header value may hold.
bool validHostHeader(std::string_view value);
// A header name is a non-empty token.
bool validHeaderName(std::string_view name);

// IMF-fixdate, as the Date header wants it. Pure arithmetic, so it is safe on
// any thread (gmtime is not).
std::string httpDate(std::chrono::system_clock::time_point t);

// The reason phrase of a status line, "status code N" for unknown codes.
std::string reasonPhrase(int code);

// 1xx, 204 and 304 answers carry no body and no Content-Length.
bool bodyAllowedForStatus(int code);

// Appends the status line and headers of the handler's answer to `out`,
// with the headers the server owns (Date unless the handler set one,
// Content-Length, Connection) and without those the handler may not set.
// The body, when answerCarriesBody(), follows these bytes unchanged.
void appendAnswerHead(std::string& out, const responseWriter& w, bool head, unsigned version,
                      bool closeAfter, std::string_view date);
bool answerCarriesBody(const responseWriter& w, bool head);

// The answers the server gives by itself, whole, each closing the
// connection.
const std::string& headerTooLargeAnswer();   // 431
const std::string& badRequestAnswer();       // 400
const std::string& unsupportedCodingAnswer();  // 501
std::string badRequestAnswer(std::string_view why);  // "400 Bad Request: why"
inline constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace velunara::http
