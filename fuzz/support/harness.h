// What the fuzz targets share: the rule check that stops a run, readers over
// the input's bytes, the rules every answer of ServeHTTP keeps, and a service
// over a real temporary directory and a recording font driver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "core/http/message.h"
#include "core/service/service.h"
#include "base/stream.h"
#include "support/memory_streams.h"
#include "support/recording_driver.h"
#include "support/temp_dir.h"

namespace velunara::fuzzing {

// Prints the broken rule and aborts, so that libFuzzer keeps the input (and
// the replay driver fails).
[[noreturn]] void violated(std::string_view rule, std::string_view detail = {});
inline void require(bool ok, std::string_view rule, std::string_view detail = {}) {
  if (!ok) violated(rule, detail);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

using testing::bytesReader;
// The input as a positioned source, optionally failing every read that
// reaches a given offset or beyond (a disk that breaks part-way).
using bytesAt = testing::memoryReaderAt;

// Passes another reader through and keeps what was read, so the answer to
// an upload can be compared with the bytes that were actually sent.
class teeReader final : public reader {
 public:
  explicit teeReader(reader* inner) : inner_(inner) {}
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override;
  const std::string& seen() const { return seen_; }
  bool ended() const { return ended_; }  // the inner reader reported its end
  bool failed() const { return failed_; }

 private:
  reader* inner_;
  std::string seen_;
  bool ended_ = false;
  bool failed_ = false;
};

// What the checker knows besides the request and the answer.
struct answerContext {
  // (origin, token) pairs known to be paired now.
  std::vector<std::pair<std::string, std::string>> tokens;
  bool approves = false;       // the user's answer to a pairing prompt
  const teeReader* body = nullptr;  // what the handler read of the body
  // Other requests may run at the same time (the real server): a one-slot
  // gate may be held, and the client may have gone away.
  bool concurrent = false;
};

// The rules of the request gate and the routes' answer table, checked on
// one answer. Violations abort.
void checkAnswer(const http::request& r, const http::responseWriter& w, const answerContext& ctx);

// A request and its answer, readable, for a violation's report.
std::string describe(const http::request& r, const http::responseWriter& w);

// The JSON error answer's body: {"error":"<text>"} and a line feed.
std::string errorAnswer(std::string_view text);

// A catalog in a real temporary directory over a recording driver, the
// service over it, and a paired token for each allowed origin.
class serviceHarness {
 public:
  serviceHarness();
  ~serviceHarness();

  std::string catalogDir() const { return tmp.join(catalogDirName); }
  answerContext context() const;
  // Between inputs: pairs again whichever token was pushed out, keeps the
  // catalog small, and checks that no temporary file is left behind.
  void tidy();

  testing::tempDir tmp;
  testing::recordingDriver os;
  std::shared_ptr<catalog> fonts;
  std::unique_ptr<service> svc;
  std::atomic<bool> approves{false};

 private:
  std::string pair(const std::string& origin);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> tokens_;
};

}  // namespace velunara::fuzzing
