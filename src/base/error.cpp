/*
 * Builds immutable, shared records linked from wrapper to cause, so copying an error copies only a
 * pointer.
 */
#include "base/error.h"

namespace velunara {

error error::make(std::string text) {
  return error(std::make_shared<const rep>(rep{std::move(text), nullptr}));
}

error error::wrap(std::string text, const error& cause) {
  return error(std::make_shared<const rep>(rep{std::move(text), cause.rep_}));
}

const std::string& error::text() const {
  // Static because text() returns a reference, which must stay valid for a success too.
  static const std::string none;
  return rep_ ? rep_->text : none;
}

error error::cause() const { return rep_ ? error(rep_->cause) : error(); }

bool is(const error& e, const error& target) {
  if (!target.rep_) return false;
  // Compares addresses of records: two errors made from the same sentence do not match.
  for (const error::rep* r = e.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const error& sizeLimitError() {
  static const error e = error::make("A fonte excede 128 MB.");
  return e;
}

const error& notAFontError() {
  static const error e =
      error::make("Escolha uma fonte TTF ou OTF individual válida.");
  return e;
}

}  // namespace velunara
