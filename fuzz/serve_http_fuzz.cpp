// The gate and the router: ServeHTTP called directly with a request built
// from the input (the gate's quick part and the continuation it leaves,
// as the server runs them, on one thread), over a catalog in a real
// directory and a recording driver. Rules: those of checkAnswer (every
// answer has a status and, when admitted, the gate's headers; each route's
// statuses and sentences; an accepted upload is stored under the SHA-256 of
// its bytes) and no temporary file outlives a request.
//
// Input: one flag byte, then lines: method, path, query, header lines
// "name: value" up to an empty line, and the body. The flags add the right
// host, an allowed origin, the marker, a paired token and the font content
// type in front of the input's own headers, pick the user's answer to a
// pairing prompt and whether the body is chunked.
#include <cstdint>
#include <memory>

#include "support/harness.h"

using namespace velunara;
using namespace velunara::fuzzing;

namespace {

std::string_view nextLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static serviceHarness* h = new serviceHarness();  // lives for the whole run
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest = asText(data + 1, size - 1);
  const answerContext before = h->context();

  http::request r;
  r.method = nextLine(rest);
  r.path = nextLine(rest);
  r.rawQuery = nextLine(rest);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  const std::string origin(allowedOrigins[(flags >> 2) & 1]);
  if (flags & 0x01) r.headers.emplace_back("Host", std::string(serviceHost));
  if (flags & 0x02) r.headers.emplace_back("Origin", origin);
  if (flags & 0x08) r.headers.emplace_back("X-Letravento", "1");
  if (flags & 0x10) {
    for (const auto& [o, t] : before.tokens) {
      if (o == origin) r.headers.emplace_back("Authorization", "Bearer " + t);
    }
  }
  if (flags & 0x40) r.headers.emplace_back("Content-Type", "application/octet-stream");
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  bytesReader source{std::string(rest), 1 + rest.size() % 5000};
  teeReader body(&source);
  r.body = body;
  if (!(flags & 0x80) && (r.method == "POST" || !rest.empty())) r.contentLength = rest.size();

  h->approves = (flags & 0x20) != 0;
  answerContext ctx = h->context();
  ctx.body = &body;
  http::responseWriter w;
  h->svc->ServeHTTP(w, r);
  checkAnswer(r, w, ctx);
  h->tidy();
  return 0;
}
