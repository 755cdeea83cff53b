/*
 * Sends encoded JSON over HTTP: headers first, then status, then body. The 421 answer takes its
 * text from errorBody and goes out through respond.
 */
#include "core/service/answers.h"

#include "core/text/json.h"

namespace velunara {

std::string errorBody(std::string_view text) {
  std::string out;
  json::writer(out).beginObject().key("error").string(text).endObject();
  return out;
}

void respond(http::responseWriter& w, int status, std::string_view body) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
  w.write("\n");
}

void respondMisdirected(http::responseWriter& w, peerVerdict client) {
  w.setHeader("Connection", "close");
  // Every verdict except otherSession gets the account text, so a caller must rule out allow and
  // unknown first.
  respond(w, 421,
          errorBody(client == peerVerdict::otherSession ? otherSessionText : otherAccountText));
}

void respondShared(http::responseWriter& w, std::shared_ptr<const std::string> body) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.writeShared(std::move(body));
}

}  // namespace velunara
