// The catalog: the fonts the user wants active, the files that hold them,
// and which of them this process has registered in the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_layout.h"
#include "core/catalog/records.h"
#include "base/error.h"
#include "base/stream.h"

namespace velunara {

// The session's font table, as the catalog reaches it.
class driver {
 public:
  virtual ~driver() = default;
  // Makes the fonts in the file at `path` available in the logon session.
  virtual error add(const std::string& path) = 0;
  // Tells every top-level window that the font list changed.
  virtual void notify() = 0;
  // Takes the fonts in the file at `path` out of the logon session.
  virtual error remove(const std::string& path) = 0;
};

// `f` as listed, with `Active` as given.
inline view toView(const font& f, bool active) {
  view v;
  static_cast<font&>(v) = f;
  v.Active = active;
  return v;
}

// Uploads larger than this are refused; exactly this size is accepted.
inline constexpr std::uint64_t sizeLimit = 134217728;  // 128 MiB
inline constexpr std::string_view defaultFamily = "Fonte local";

class catalog {
 public:
  catalog(std::string dir, driver& fontTable);
  catalog(const catalog&) = delete;
  catalog& operator=(const catalog&) = delete;

  // The catalog as listed to the web application, sorted by the bytes of
  // Family; never missing, possibly empty.
  std::vector<view> list();
  // The list with the generation it belongs to, taken under one lock.
  struct listing {
    std::uint64_t generation = 0;
    std::vector<view> views;
  };
  listing snapshot();
  // Changes, under mu, with every change of wanted or live, to a value that
  // no other state of any catalog of the process has had: equal
  // generations mean equal lists. Read without the lock, so that a reader
  // of a stored answer never waits behind an upload.
  std::uint64_t generation() const { return gen.load(std::memory_order_acquire); }
  // Unregisters every font this process registered; wanted fonts stay
  // wanted and come back at the next start. The catalog is closed from then
  // on: activation and deactivation fail and touch neither the session nor
  // the files, so a request that outlives the stop cannot leave a font
  // registered that nothing would unregister.
  void close();
  // Stores, registers and remembers the uploaded font read from `body`.
  // `name` is used as the family only when the file names none.
  std::expected<view, error> activate(reader& body, std::string_view name);
  // Forgets, unregisters and deletes the font `id`; an unknown id succeeds.
  error deactivate(std::string_view id);

 private:
  friend std::expected<std::unique_ptr<catalog>, error> openCatalog(const std::string& dir,
                                                                    driver& fontTable);
  std::string fontPath(const font& f) const;
  // Stores `wanted` in ativas.json, waiting for a program that holds the
  // file until `patientUntil` (see platform.h). REQUIRES: mu held.
  error persist(std::chrono::steady_clock::time_point patientUntil);
  // Moves the generation on. REQUIRES: mu held.
  void changed();
  // The error of an operation on a closed catalog.
  static error closedError();

  std::mutex mu;  // serializes every operation below, driver calls included
  const std::string dir;
  std::map<std::string, font> wanted;  // what ativas.json stores
  std::set<std::string> live;          // registered by this process; keys of wanted
  // The logon session's font table, the operating system's side of the
  // catalog: every registration and removal goes through it.
  driver& os;
  bool closed = false;        // close() has run
  std::string persistBuffer;  // ativas.json's text, reused by every persist
  std::atomic<std::uint64_t> gen;
};

// Opens the catalog in `dir`, registers the remembered fonts again and
// sweeps leftovers. `fontTable` must outlive the catalog.
std::expected<std::unique_ptr<catalog>, error> openCatalog(const std::string& dir,
                                                           driver& fontTable);

// Whether `name` in the catalog directory is a stored font file's name: a
// font identifier followed by ".ttf" or ".otf".
bool isFontFileName(std::string_view name);

}  // namespace velunara
