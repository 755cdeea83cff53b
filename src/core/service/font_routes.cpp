#include "core/service/font_routes.h"

#include "core/catalog/catalog.h"
#include "core/http/query.h"
#include "core/service/answers.h"
#include "core/text/json.h"
#include "base/text/unicode.h"

namespace velunara {

namespace {

constexpr std::string_view uploadType = "application/octet-stream";
constexpr std::string_view nameParameter = "nome";
// The name only stands in for a family the file does not name; a page
// cannot make it arbitrarily long.
constexpr std::size_t maxNameCodePoints = 150;

}  // namespace

fontRoutes::fontRoutes(std::shared_ptr<catalog> fonts, verifyFunction verify)
    : fonts(std::move(fonts)), verify(std::move(verify)) {}

std::shared_ptr<const std::string> fontRoutes::currentList() const {
  // The generation is read without the catalog's lock, so this never waits
  // behind an upload.
  const std::shared_ptr<const encodedList> stored = listed.load();
  if (!stored || stored->generation != fonts->generation()) return nullptr;
  return std::shared_ptr<const std::string>(stored, &stored->bytes);
}

void fontRoutes::list(http::responseWriter& w) {
  std::shared_ptr<const std::string> answer = currentList();
  if (!answer) {
    std::lock_guard lock(listMu);
    // Another request may have encoded this change while this one waited.
    answer = currentList();
    if (!answer) {
      // Reading the catalog waits for a change in progress (an activation
      // holds its lock through the driver call and the file write).
      const catalog::listing now = fonts->snapshot();
      auto made = std::make_shared<encodedList>();
      made->generation = now.generation;
      json::writer j(made->bytes);
      // An empty catalog is an empty array, never null.
      j.beginObject().key("fonts");
      writeViews(j, now.views);
      j.key("version").string(interfaceVersion).endObject();
      made->bytes.push_back('\n');
      answer = std::shared_ptr<const std::string>(made, &made->bytes);
      listed.publish(std::move(made));
    }
  }
  // Shared, not copied: with thousands of fonts the answer is large, and
  // every request that follows a change sends the same bytes.
  respondShared(w, std::move(answer));
}

void fontRoutes::upload(http::responseWriter& w, const http::request& r) {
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

void fontRoutes::remove(http::responseWriter& w, std::string_view id) {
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
