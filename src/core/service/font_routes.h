// The font routes: list, upload and removal, each turning one catalog
// operation into an answer. Reached only through the gate and the bearer
// test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/records.h"
#include "core/http/message.h"
#include "core/service/one_slot_gate.h"
#include "core/service/published.h"

namespace velunara {

class catalog;

// The visibility probe of an activated font; unset, the upload answer says
// nothing of it.
using verifyFunction = std::function<std::optional<bool>(const font&)>;

// The font routes with what they alone use: the catalog, the probe, the
// one upload allowed at a time and the list answer published for the
// catalog's current generation.
class fontRoutes {
 public:
  // `fonts` is not null.
  fontRoutes(std::shared_ptr<catalog> fonts, verifyFunction verify);
  fontRoutes(const fontRoutes&) = delete;
  fontRoutes& operator=(const fontRoutes&) = delete;

  // The list answer published for the catalog's current generation, with
  // its line feed; null when none is. Never waits for a change in
  // progress.
  std::shared_ptr<const std::string> currentList() const;

  // GET /v1/fontes: encodes the list when the published one is out of
  // date.
  void list(http::responseWriter& w);
  // POST /v1/fontes: activates the font in the request's body.
  void upload(http::responseWriter& w, const http::request& r);
  // DELETE /v1/fontes/<id>.
  void remove(http::responseWriter& w, std::string_view id);

 private:
  // Set at construction and never changed, so that request threads read
  // them without a lock. The catalog is shared, so that a request still
  // running when serving ends keeps it.
  std::shared_ptr<catalog> fonts;  // never null
  verifyFunction verify;

  // One upload at a time.
  oneSlotGate uploads;

  // The list answer, encoded once per catalog generation and shared by the
  // requests that send it.
  struct encodedList {
    std::uint64_t generation = 0;  // no catalog has generation 0
    std::string bytes;             // with its line feed
  };
  published<encodedList> listed;
  // Held while a missing answer is encoded, so that one change is encoded
  // once however many requests follow it.
  std::mutex listMu;
};

}  // namespace velunara
