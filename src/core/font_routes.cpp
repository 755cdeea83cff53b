// The font routes: list, upload and removal, each turning one catalog
// operation into an answer. Reached only through the gate and the bearer
// test in ServeHTTP.
#include "core/catalog.h"
#include "core/http/query.h"
#include "core/json.h"
#include "core/records.h"
#include "core/service.h"
#include "core/unicode.h"

namespace velunara {

namespace {

constexpr std::string_view uploadType = "application/octet-stream";
constexpr std::string_view nameParameter = "nome";
// The name only stands in for a family the file does not name; a page
// cannot make it arbitrarily long.
constexpr std::size_t maxNameCodePoints = 150;

}  // namespace

bool service::listFonts(http::responseWriter& w, bool mayWait) {
  std::shared_ptr<const std::string> answer;
  {
    std::unique_lock lock(listMu, std::defer_lock);
    if (mayWait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return false;  // another request is encoding a change
    }
    if (!listAnswer || listGeneration != fonts->generation()) {
      // Reading the catalog waits for a change in progress (an activation
      // holds its lock through the driver call and the file write).
      if (!mayWait) return false;
      const catalog::listing now = fonts->snapshot();
      auto text = std::make_shared<std::string>();
      json::writer j(*text);
      // An empty catalog is an empty array, never null.
      j.beginObject().key("fonts");
      writeViews(j, now.views);
      j.key("version").string(interfaceVersion).endObject();
      text->push_back('\n');
      listAnswer = std::move(text);
      listGeneration = now.generation;
    }
    answer = listAnswer;
  }
  // Shared, not copied: with thousands of fonts the answer is large, and
  // every request that follows a change sends the same bytes.
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.writeShared(std::move(answer));
  return true;
}

void service::uploadFont(http::responseWriter& w, http::request& r) {
  // Byte for byte: a parameter such as a charset would mean the page sends
  // text, not a font file.
  if (r.header("Content-Type") != uploadType) {
    respond(w, 415, errorBody("Escolha uma fonte TTF ou OTF."));
    return;
  }
  // Refused before a byte of the body is read. A chunked body declares no
  // length; activation enforces the same limit while it reads.
  if (r.contentLength && *r.contentLength > sizeLimit) {
    respond(w, 413, errorBody(sizeLimitError().text()));
    return;
  }
  const std::string name = unicode::firstCodePoints(
      http::queryValue(r.rawQuery, nameParameter).value_or(std::string()), maxNameCodePoints);

  // Not queued: the page is told at once and may try again. Released when
  // this function returns, after the answer is complete.
  gateHold hold(uploads);
  if (!hold) {
    respond(w, 409, errorBody("Outra fonte está sendo ativada. Tente novamente em instantes."));
    return;
  }

  auto added = fonts->activate(*r.body, name);
  if (!added) {
    const error& err = added.error();
    if (is(err, sizeLimitError())) {
      respond(w, 413, errorBody(err.text()));
    } else if (is(err, notAFontError())) {
      respond(w, 422, errorBody(err.text()));
    } else {
      // The system's own text would mean nothing to the page's user.
      respond(w, 409, errorBody(
          "A ativação falhou. Confira a fonte e o espaço disponível no computador."));
    }
    return;
  }

  std::optional<bool> visible;
  if (verify) visible = verify(static_cast<const font&>(*added));
  std::string answer;
  json::writer j(answer);
  j.beginObject();
  writeViewMembers(j, *added);
  if (visible) j.key("visibleToApplications").boolean(*visible);
  j.endObject();
  respond(w, 200, answer);
}

void service::removeFont(http::responseWriter& w, std::string_view id) {
  // Also keeps the path from naming any file but a stored font's.
  if (!validID(id)) {
    respond(w, 400, errorBody("Identificador inválido."));
    return;
  }
  if (fonts->deactivate(id)) {
    respond(w, 409, errorBody("O Windows não conseguiu desativar a fonte. Feche os documentos "
                              "que a utilizam e tente novamente."));
    return;
  }
  respond(w, 200, R"({"removed":true})");
}

}  // namespace velunara
