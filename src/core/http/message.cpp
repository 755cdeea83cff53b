/*
 * Collects an answer in memory, its body held either in the writer's own string or as shared
 * bytes, never in both. Header lookups, on requests and answers alike, ignore case and take the
 * first match.
 */
#include "core/http/message.h"

#include <algorithm>

#include "core/text/ascii.h"

namespace velunara::http {

bool headerNameEquals(std::string_view a, std::string_view b) { return ascii::equalFold(a, b); }

namespace {

// The body of a request that has none: at its end from the start. It keeps
// no state, so every request may share it.
class noBody final : public reader {
 public:
  std::expected<std::size_t, error> read(std::span<std::uint8_t>) override { return 0; }
};

}  // namespace

bodyRef::bodyRef() {
  static noBody none;
  r_ = &none;
}

quickHandler onWorker(handler h) {
  // Each continuation holds its own reference to the handler, so it can outlive this quick handler
  // without copying `h`.
  return [h = std::make_shared<const handler>(std::move(h))](responseWriter&, const request&) {
    return continuation([h](responseWriter& w, request& r) { (*h)(w, r); });
  };
}

std::string request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameEquals(k, name)) return v;
  }
  return {};
}

void responseWriter::setHeader(std::string_view name, std::string_view value) {
  // Every earlier spelling goes, so a replaced header moves to the end of the list.
  std::erase_if(headers_, [&](const auto& h) { return headerNameEquals(h.first, name); });
  headers_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> responseWriter::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (headerNameEquals(k, name)) return v;
  }
  return std::nullopt;
}

void responseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void responseWriter::write(std::string_view data) {
  writeHeader(200);
  // Other answers may hold the same bytes, so appending needs a private copy; after the reset,
  // body() reads `body_` again.
  if (shared_) {
    body_ = *shared_;
    shared_.reset();
  }
  body_.append(data);
}

void responseWriter::writeShared(std::shared_ptr<const std::string> bytes) {
  if (!bytes) {
    writeHeader(200);
    return;
  }
  // With "ab" already written, adding "cd" copies it, giving "abcd" in `body_`.
  if (shared_ || !body_.empty()) {
    write(*bytes);
    return;
  }
  writeHeader(200);
  shared_ = std::move(bytes);
}

}  // namespace velunara::http
