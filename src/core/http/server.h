// The connector's HTTP/1.1 server: one network thread owns every socket and
// timer. Each request first meets the quick handler on the network thread,
// which answers what needs no waiting and hands the rest of the work, as a
// continuation, to a thread of its own that may block as long as it likes.
// The request body reaches that thread as a stream read through the network
// thread, never buffered whole. What a handler needs to know about a
// connection's client (who it is) can be worked out once per connection,
// off the network thread, and goes with each of its requests.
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
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/http/message.h"
#include "platform/platform.h"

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
  // At most this many connections wait for their client to be looked up
  // (perConnection::lookUp); one accepted beyond it is closed unserved, as
  // is every connection of a lookup that fails to run (that throws, or
  // answers for other connections): a client is never served unlooked-up.
  std::size_t lookupQueueLimit = 4096;
};

// What serve() returns once shutdown() has begun.
const error& serverClosed();

// A quick handler that learns something about each connection's client
// once, before the connection's first request: what `lookUp` found for the
// connection goes with every one of its requests to `handle`. lookUp runs
// off the network thread, on a thread the server starts for it, and is
// called with every connection accepted since its last call at once (its
// answers in the same order), so that a burst of connections costs one call
// and no thread each; it may take its time meanwhile. A request waits for
// its connection's lookup.
template <class Context>
struct perConnection {
  std::function<std::vector<Context>(std::span<const platform::tcpConnection>)> lookUp;
  std::function<continuation(responseWriter&, const request&, const Context&)> handle;
};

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
  // Accepts and serves connections, calling `h` for every request (see
  // quickHandler), until shutdown() (then serverClosed()) or a failure of
  // the listener. Returns at once when shutdown() came first.
  error serve(quickHandler h);
  // The same, with each connection's client looked up first (see
  // perConnection).
  template <class Context>
  error serve(perConnection<Context> handlers);
  // Any thread. Stops accepting, closes idle connections, lets busy ones
  // answer with "Connection: close", and waits until every request has been
  // answered or `deadline` has passed. True when all were answered; false
  // leaves the remaining handlers running.
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener; a second close is harmless.
  void closeListener();

 private:
  // Makes each connection's own quick handler, for connections accepted
  // together (see perConnection).
  using connectionHook =
      std::function<std::vector<quickHandler>(std::span<const platform::tcpConnection>)>;
  error serveConnections(quickHandler h, connectionHook hook);

  std::shared_ptr<detail::serverCore> core_;
};

template <class Context>
error server::serve(perConnection<Context> handlers) {
  using handle = std::function<continuation(responseWriter&, const request&, const Context&)>;
  auto shared = std::make_shared<const handle>(std::move(handlers.handle));
  // Each connection gets a quick handler of its own, holding what was found
  // for it.
  return serveConnections(
      {}, [lookUp = std::move(handlers.lookUp),
           shared](std::span<const platform::tcpConnection> round) {
        std::vector<Context> found = lookUp(round);
        std::vector<quickHandler> made;
        made.reserve(found.size());
        for (Context& c : found) {
          made.push_back([shared, c = std::move(c)](responseWriter& w, const request& r) {
            return (*shared)(w, r, c);
          });
        }
        return made;
      });
}

}  // namespace velunara::http
