// The connector's HTTP/1.1 server: one network thread owns every socket and
// timer; each request's handler runs on a thread of its own and may block as
// long as it likes (an optional quick handler answers what it can on the
// network thread itself, without blocking). The request body reaches the handler as a stream read
// through the network thread, never buffered whole.
//
// What the server does by itself, before or around the handler:
//  - refuses malformed requests and protocol versions other than 1.0 and 1.1
//    (400), unsupported transfer codings (501), unknown expectations (417), a
//    missing, repeated or malformed Host (400) and headers over the limit
//    (431);
//  - adds Date and Content-Length to every answer, keeps connections alive,
//    sends "100 Continue" when the handler first reads an expecting body;
//  - marks a request cancelled when its client goes away or its read time-out
//    passes (the handler's answer is still written, then the connection
//    closes);
//  - ends a connection whose answer the client has taken nothing of for the
//    write time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "core/http/message.h"
#include "core/http/peer.h"

namespace velunara::http {

namespace detail {
struct serverCore;
}

struct settings {
  // From the moment the server starts reading a request (the connection's
  // acceptance, or the first byte of a kept-alive connection's next request)
  // until its header is complete; the connection is then closed unanswered.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // From that same moment until the whole request, body included, has been
  // read. Passing it while the handler runs cancels the request.
  std::chrono::milliseconds readTimeout{120000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{15000};
  // How long an answer may go without the client taking a byte of it; the
  // connection then ends, and the request counts as answered. A client that
  // pipelines requests and reads nothing would otherwise hold its
  // connection, and the answer, for as long as it likes.
  std::chrono::milliseconds writeTimeout{30000};
  // A larger request header is answered 431 without calling the handler.
  std::size_t headerLimit = 16384;
  // How long a closing connection discards what the client still sends, so
  // that the answer is not destroyed by a reset.
  std::chrono::milliseconds lingerTimeout{500};
  // Looks up the clients of connections, off the network thread, before
  // each connection's first request is handed over; the verdict goes into
  // every request of the connection. The calls come from one thread of the
  // server's own, each with every connection that waited meanwhile, so a
  // burst of connections costs neither a thread nor a lookup each. Empty:
  // no lookup, every verdict unknown.
  peerCheck checkPeer = checkPeerOwners;
  // At most this many connections wait for the next lookup; one accepted
  // beyond it is closed unserved, as is every connection of a lookup that
  // fails to run (that throws, or answers for other connections): a
  // client is never served unlooked-up.
  std::size_t lookupQueueLimit = 4096;
};

// What serve() returns once shutdown() has begun.
const error& serverClosed();

class server {
 public:
  explicit server(settings s = {});
  // Stops the network thread and joins it. Handlers still running keep
  // running; their body reads fail from then on.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds a TCP listener on the IPv4 `address` and `port` (0: any free port)
  // and starts listening; connections queue until serve() runs.
  error listen(std::string_view address, std::uint16_t port);
  // The bound port; 0 before listen() succeeded.
  std::uint16_t port() const;
  // The system's error number (errno, or the Winsock code) of the last
  // listen() that failed in the socket calls; 0 when none did.
  int listenErrorCode() const;
  // Accepts and serves connections, calling `h` for every request, until
  // shutdown() (then serverClosed()) or a failure of the listener. Returns at
  // once when shutdown() came first. When `quick` is given, a request without
  // a body goes to it first, on the network thread, and reaches `h` only if
  // `quick` does not answer it, carrying what `quick` decided on the way
  // (request::decision): an answer that needs no waiting then costs no
  // thread hand-off, and one that does is not worked out twice.
  error serve(handler h, quickHandler quick = {});
  // Any thread. Stops accepting, closes idle connections, lets busy ones
  // answer with "Connection: close", and waits until every request has been
  // answered or `deadline` has passed. True when all were answered; false
  // leaves the remaining handlers running.
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener; a second close is harmless.
  void closeListener();

 private:
  std::shared_ptr<detail::serverCore> core_;
};

}  // namespace velunara::http
