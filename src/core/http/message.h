// What a request handler sees of an HTTP request and how it answers. Plain
// data, so handlers can be tested without sockets.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/peer.h"
#include "base/stream.h"

namespace velunara::http {

// Case-insensitive comparison of ASCII header names.
bool headerNameEquals(std::string_view a, std::string_view b);

class request {
 public:
  std::string method;    // as sent, case kept
  std::string target;    // request target as sent
  std::string path;      // percent escapes resolved, without the query
  std::string rawQuery;  // after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // The declared body length; empty when the body is chunked.
  std::optional<std::uint64_t> contentLength;
  // Never null: a request without a body gets a reader that is at its end.
  reader* body = nullptr;
  // Set by the server when the client went away or the read time-out
  // passed; shared so that tests can set it too.
  std::shared_ptr<std::atomic<bool>> cancelFlag =
      std::make_shared<std::atomic<bool>>(false);

  // The first value of the header `name`, "" when absent.
  std::string header(std::string_view name) const;
  // The host as the request states it (its Host header).
  std::string host() const { return header("Host"); }
  bool cancelled() const { return cancelFlag->load(); }

  // Who the connection's client is, looked up by the server once per
  // connection before its first request is handed over.
  peerVerdict peer = peerVerdict::unknown;

  // What the quick handler found out about this request when it passed it
  // on (quickOutcome::decision), so that the handler need not work it out
  // again; empty when no quick handler saw the request. The server carries
  // it to the handler's thread and never looks inside.
  std::any decision;
};

// Collects an answer; the server writes it once the handler has returned.
class responseWriter {
 public:
  // Replaces any earlier value of the header `name`.
  void setHeader(std::string_view name, std::string_view value);
  // The first value of `name`, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Sets the status; the first call wins, as once headers are on the wire.
  void writeHeader(int status);
  // Appends to the body; the status becomes 200 if none was set.
  void write(std::string_view data);
  // Appends `bytes`, as write() does, but as the whole body so far they are
  // kept without a copy: for an answer that many requests share. A later
  // write() appends to a copy.
  void writeShared(std::shared_ptr<const std::string> bytes);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool statusSet() const { return status_ != 0; }
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_;
  }
  const std::string& body() const { return shared_ ? *shared_ : body_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body, when set
};

using handler = std::function<void(responseWriter&, request&)>;

// What the quick handler made of a request.
struct quickOutcome {
  // It answered, into the writer it was given.
  bool answered = false;
  // When it did not: what it found out on the way, handed to the handler as
  // the request's `decision`. May be empty.
  std::any decision;
};

// Answers a request that has no body on the server's network thread, when
// it can do so without waiting on anything: no lock another thread may hold
// for long, no disk, no question to the user. A request it did not answer
// goes on to the handler, with a fresh writer and the outcome's decision.
// Whatever it answers must be what the handler would answer. It sees the
// request the handler will get, and so may not change it.
using quickHandler = std::function<quickOutcome(responseWriter&, const request&)>;

}  // namespace velunara::http
