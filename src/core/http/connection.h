// One accepted connection: the state machine that reads each request header
// with Beast's parser, hands the request to a handler thread (or answers it
// on the network thread through the quick handler), has its body pump
// (body_pump.h) feed the body to the handler or drop what it left unread,
// and writes the answer. Every member is used on the network thread only,
// except where noted.
//
// What a connection buffers is bounded by the header limit: the header
// itself, and in a chunked body each size line and the trailer, which have to
// be whole before the parser can use them. The framing a chunked body carries
// beyond its data also counts against that limit (see the pump), so that a
// client cannot keep the connection busy with size lines and extensions
// alone.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/error.h"
#include "core/http/body_bridge.h"
#include "core/http/body_pump.h"
#include "core/http/deadlines.h"
#include "core/http/message.h"
#include "core/http/server_core.h"
#include "core/http/syntax.h"

namespace velunara::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What a handler thread holds of its request. It shares no socket state, so
// it may outlive the connection and the network thread.
struct handlerTask {
  request req;
  responseWriter w;
  bodyStream body;
  // What the quick handler left for a handler thread to do.
  continuation then;
  std::weak_ptr<connection> conn;
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  using clock = std::chrono::steady_clock;

  // Adds a connection for a socket accepted just now to the core's set and
  // starts serving it.
  static void open(serverCore& core, tcp::socket s);

  connection(serverCore& c, tcp::socket s);  // use open()

  // The lookup of the client has ended: the connection's own quick handler,
  // or null when the server could not run the lookup (the connection then
  // closes unserved).
  void onLookedUp(std::shared_ptr<const quickHandler> h);
  // The server is shutting down: a connection waiting for a request closes
  // now; a busy one closes after its answer.
  void onServerShutdown();
  // The network thread is gone; called by the thread that stopped it. Fails
  // a handler's pending body read.
  void abandon();

 private:
  enum class phase {
    waiting,    // for a request's first byte
    header,     // reading a request header
    handling,   // the handler runs
    draining,   // dropping the body the handler left unread
    writing,    // the answer
    resuming,   // waiting for the watch read to end before the next header
    lingering,  // sent FIN, dropping what still arrives
    closed
  };
  // Where an operation failed; fail() decides what that means.
  // (The body's reads go to the pump, which says what a failure means.)
  enum class step {
    header,  // reading a request header
    watch,   // the watch read (see watchBuf_)
    write,   // writing an answer
  };

  // Everything about one request, from its first byte to its answer. Made
  // anew for each request and dropped once its answer is written, so no
  // field carries over.
  struct requestState {
    explicit requestState(clock::time_point started) : startedAt(started) {}

    // When the request's time limits started: the connection's acceptance
    // for its first request, the arrival of the first byte for a later one.
    const clock::time_point startedAt;
    bodyPump::parser parser;

    // From the checked header on.
    std::shared_ptr<handlerTask> task;
    unsigned version = 11;
    bool head = false;
    bool keepAliveAsked = true;
    bool expectContinue = false;
    bool wroteContinue = false;
    bool closeAfter = false;  // the connection closes after the answer
  };

  // Waiting for a request, and the watch read.
  void waitForRequest(clock::time_point deadline);
  void startWatch();
  void onWatch(const errorCode& ec, std::size_t n);
  bool keepWatched(std::size_t n);

  // The client's lookup, once per connection.
  bool lookUpClient();

  // The header and the hand-off. startRequest runs the steps that follow
  // it, in their order.
  void beginHeader(clock::time_point startedAt);
  void onHeader(const errorCode& ec);
  void startRequest();
  std::optional<requestTarget> checkHeader();
  void makeTask(requestTarget target);
  void connectBody();
  bool checkExpectation();
  void handOver();
  void dispatch();
  void handlerDone(bool ok);

  // The body, through the pump.
  void bodyRead(const handlerTask* task, callHandle call);
  void pumpBody();
  void onBodyPiece(const errorCode& ec, std::size_t n);
  void answerAfterBody();

  // Answers: the handler's, the server's own, and what follows an answer.
  void writeAnswer();
  void answerAndClose(std::string_view bytes);
  auto writingAll(std::size_t total);
  void startWriteDeadline();
  void tookBytes();
  void onWritten(const errorCode& ec);
  void linger();

  // Failures, and the end of the connection.
  void fail(const errorCode& ec, step where);
  void close();
  void setBusy(bool b);
  void markCancelled();

  // Deadlines.
  void armPhase(clock::time_point at);
  void armRequest(clock::time_point at);
  void watchDeadlines();
  void onDeadline();
  void onReadTimeout();

  serverCore& c_;
  tcp::socket sock_;
  // The most a connection buffers of what the client sent.
  const std::size_t bufferLimit_;
  // Kept from one request to the next; it never grows past bufferLimit_.
  beast::flat_buffer buf_;
  bodyPump body_;
  deadlines deadlines_;
  // The watch read: whenever no other read is pending, one read into this
  // array, never into buf_, so that buf_ is never resized under a pending
  // read. It waits for a request's first byte, catches a pipelined request
  // or the client's close while a request is served, and drops what arrives
  // while lingering.
  std::array<char, 1024> watchBuf_{};
  bool watchPending_ = false;
  phase phase_ = phase::waiting;
  bool busy_ = false;
  // The start of the next request's time limits when it came before that
  // request's first byte was read here: the acceptance, or the answer that
  // found a pipelined request.
  std::optional<clock::time_point> nextStartedAt_;
  bool previousWasPost_ = false;
  std::optional<requestState> current_;  // the request being served
  // The quick handler of every request of the connection, once known (see
  // lookUpClient). A request whose header is complete before then is
  // parked until it is.
  std::shared_ptr<const quickHandler> handle_;
  bool parked_ = false;
  std::string out_;  // the answer head, or the server's own answer
};

}  // namespace velunara::http::detail
