// What a request handler sees of an HTTP request and how it answers. Plain
// data, so handlers can be tested without sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stream.h"

namespace velunara::http {

// Case-insensitive comparison of ASCII header names.
bool headerNameEquals(std::string_view a, std::string_view b);

// A request's body: always a reader, never null. A request without a body
// reads as one at its end.
class bodyRef {
 public:
  bodyRef();
  bodyRef(reader& r) : r_(&r) {}  // implicit: any reader may be a body
  reader* operator->() const { return r_; }
  reader& operator*() const { return *r_; }

 private:
  reader* r_;
};

class request {
 public:
  std::string method;    // as sent, case kept
  std::string target;    // request target as sent
  std::string path;      // percent escapes resolved, without the query
  std::string rawQuery;  // after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // The declared body length; empty when the body is chunked.
  std::optional<std::uint64_t> contentLength;
  bodyRef body;
  // Set by the server when the client went away or the read time-out
  // passed; shared so that tests can set it too.
  std::shared_ptr<std::atomic<bool>> cancelFlag =
      std::make_shared<std::atomic<bool>>(false);

  // The first value of the header `name`, "" when absent.
  std::string header(std::string_view name) const;
  // The host as the request states it (its Host header).
  std::string host() const { return header("Host"); }
  bool cancelled() const { return cancelFlag->load(); }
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

// Answers a request on a thread of its own, where it may block as long as
// it likes: reading the body, asking the user, writing the disk.
using handler = std::function<void(responseWriter&, request&)>;

// The rest of a request's work, run on a thread of its own with the writer
// and the request that the network thread's handler had (what it wrote is
// kept). Move-only, so that it may own whatever the work needs; the
// handler that made it is kept alive while it runs. Empty: nothing is
// left, the request is answered.
using continuation = std::move_only_function<void(responseWriter&, request&)>;

// Handles a request on the server's network thread, as soon as its header
// is complete (its body, if any, still unread), where it must not wait on
// anything: no lock another thread may hold for long, no disk, no question
// to the user. It either answers into the writer and returns an empty
// continuation, or returns the continuation that a thread of its own runs
// to finish the request.
using quickHandler = std::function<continuation(responseWriter&, const request&)>;

// A quick handler that passes every request on to `h`.
quickHandler onWorker(handler h);

}  // namespace velunara::http
