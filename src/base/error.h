// Errors as values. An empty error means success; otherwise it carries one
// sentence for the user and, optionally, the error it wraps. Errors are
// compared by identity along the wrap chain (`is`), never by their text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velunara {

class [[nodiscard]] error {
 public:
  error() = default;  // success

  // A new error value with this text; every call makes a distinct value.
  static error make(std::string text);
  // A new error value with its own text that wraps `cause`.
  static error wrap(std::string text, const error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  // The sentence for the user; empty for success.
  const std::string& text() const;
  // The wrapped error, or success when there is none.
  error cause() const;

  // True when `e` is `target` or wraps it, at any depth. Success matches
  // nothing, and nothing matches success.
  friend bool is(const error& e, const error& target);

 private:
  struct rep {
    std::string text;
    std::shared_ptr<const rep> cause;
  };
  explicit error(std::shared_ptr<const rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const rep> rep_;
};

// The two errors shared by the whole program. They exist once and are
// recognised with `is`, so callers can wrap them freely.
const error& sizeLimitError();  // "A fonte excede 128 MB."
const error& notAFontError();   // "Escolha uma fonte TTF ou OTF individual válida."

}  // namespace velunara
