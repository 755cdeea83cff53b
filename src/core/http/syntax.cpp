/*
 * Takes apart and checks the text of requests, and builds the text of answers. A target is split
 * first and only its path decoded, while the query stays raw for its reader. The head of a
 * handler's answer and the decision to send its body rest on the same status rule, so the two
 * agree. The server's own refusals bypass that path: they are put together whole, from a status
 * line and a short text. Nothing is kept between calls except the constant refusals.
 */
#include "core/http/syntax.h"

#include <cstdio>

#include "core/text/ascii.h"

namespace velunara::http {

// A single pass that never scans its own output, so "%2541" gives "%41" and not "A".
std::optional<std::string> percentDecode(std::string_view in, bool plusIsSpace) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      // The count includes the '%' itself: "%4" leaves 2 and fails, "%41" leaves 3. Without this
      // check the two reads below could pass the end.
      if (in.size() - i < 3) return std::nullopt;
      const int hi = ascii::hexDigit(in[i + 1]);
      const int lo = ascii::hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", 2 * 16 + 15 is 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step skips the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Whole items are compared, so "closed" does not count as "close".
    if (ascii::equalFold(item, token)) return true;
    // After the last item `comma` is npos, and npos + 1 wraps to 0: nothing would be removed and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<requestTarget> parseTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string_view rest = target;
  if (rest.front() != '/') {
    if (rest == "*") return requestTarget{"*", ""};
    // The authority is not handed back; both fields stay empty.
    if (method == "CONNECT") return requestTarget{};
    // scheme "://" authority [ "/" path ] [ "?" query ]
    const auto colon = rest.find("://");
    // A colon at 0 means an empty scheme.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = rest[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && !(i > 0 && other)) return std::nullopt;
    }
    const auto start = rest.find_first_of("/?", colon + 3);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  requestTarget t;
  // Split before decoding, so that an escaped '?' stays in the path: "/a%3Fb" gives the path
  // "/a?b" and no query. A '+' in the path stays a '+'.
  const auto q = rest.find('?');
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  auto path = percentDecode(rest.substr(0, q));
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

// Checks bytes only, not the shape of a host and port; an empty value passes.
bool validHostHeader(std::string_view value) {
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Blanks, colons, control characters and bytes beyond ASCII all fail, so a name that passes cannot
// end its header line early.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Fixed English names keep the result independent of the process's locale.
  static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down rather than towards zero, so times before 1970 keep their day and a non-negative
  // time of day: one second before the epoch is Wed, 31 Dec 1969 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[40];
  // c_encoding() counts from 0 for Sunday, as dayNames does; months count from 1, hence the - 1.
  // With a four-digit year the text is 29 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                dayNames[wd.c_encoding()], unsigned(ymd.day()),
                monthNames[unsigned(ymd.month()) - 1], int(ymd.year()),
                int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return buf;
}

std::string reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Keeps the status line complete for a code outside the table: 299 gives "HTTP/1.1 299 status
    // code 299".
    default: return "status code " + std::to_string(code);
  }
}

// Clients take these answers as ended at the blank line; body bytes after it would be read as the
// start of the next answer.
bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// With `head` set the body is withheld, though appendAnswerHead() may still state its length.
bool answerCarriesBody(const responseWriter& w, bool head) {
  return bodyAllowedForStatus(w.status()) && !head;
}

// `version` is the request's, 10 for HTTP/1.0 and 11 for HTTP/1.1; the status line says 1.1 for
// both.
void appendAnswerHead(std::string& out, const responseWriter& w, bool head, unsigned version,
                      bool closeAfter, std::string_view date) {
  const int code = w.status();
  out.append("HTTP/1.1 ").append(std::to_string(code)).append(" ").append(reasonPhrase(code));
  out.append("\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : w.headers()) {
    // The three named headers decide where the answer ends and whether the connection stays open,
    // so a handler's copy could contradict what the server writes below.
    if (!validHeaderName(name) || ascii::equalFold(name, "Content-Length") ||
        ascii::equalFold(name, "Connection") || ascii::equalFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (ascii::equalFold(name, "Date")) hasDate = true;
    out.append(name).append(": ");
    // A line break in a value would let the handler's data forge headers.
    for (const char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  if (!hasDate) out.append("Date: ").append(date).append("\r\n");
  // An ordinary empty answer still states 0, or the client of a kept connection would wait for
  // more. With `head` set an empty body states nothing, since 0 might be wrong for the body left
  // out.
  if (bodyAllowedForStatus(code) && (!head || !w.body().empty())) {
    out.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
  }
  // HTTP/1.1 keeps connections open by default and 1.0 closes them, so only a departure from the
  // default is announced.
  if (closeAfter) {
    if (version >= 11) out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

namespace {

// The server's own answers to requests it cannot take: plain text, and the
// connection closes, since nothing after such a request can be trusted.
std::string plainAnswer(std::string_view statusLine, std::string_view body) {
  // No Content-Length is given: the end of the connection marks the end of the body, so the
  // connection must be closed after these bytes.
  std::string s = "HTTP/1.1 ";
  s.append(statusLine)
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n")
      .append(body);
  return s;
}

}  // namespace

// Built on the first call, which C++ makes safe between threads; the reference stays valid until
// the program's statics are destroyed.
const std::string& headerTooLargeAnswer() {
  static const std::string s = plainAnswer("431 Request Header Fields Too Large",
                                           "431 Request Header Fields Too Large");
  return s;
}

const std::string& badRequestAnswer() {
  static const std::string s = plainAnswer("400 Bad Request", "400 Bad Request");
  return s;
}

const std::string& unsupportedCodingAnswer() {
  static const std::string s =
      plainAnswer("501 Not Implemented", "Unsupported transfer encoding");
  return s;
}

// `why` goes into the status line as well as the body, unfiltered, so it must hold no line break.
std::string badRequestAnswer(std::string_view why) {
  const std::string line = "400 Bad Request: " + std::string(why);
  return plainAnswer(line, line);
}

}  // namespace velunara::http
