// What the listener and the connections share: the network thread's
// io_context, the acceptor, the set of connections and the serving state.
// Internal to the server; held by shared_ptr, so that handler threads and the
// threads waiting in serve() or shutdown() keep it alive while they use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "core/http/lookup_rounds.h"
#include "core/http/message.h"
#include "core/http/server.h"
#include "core/http/worker_pool.h"

namespace velunara::http::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

class connection;  // connection.h

error ioError(const errorCode& ec);

struct serverCore : std::enable_shared_from_this<serverCore> {
  explicit serverCore(settings s)
      : cfg(s),
        ioc(std::make_unique<net::io_context>(1)),
        work(net::make_work_guard(*ioc)),
        acceptor(std::in_place, *ioc),
        acceptRetry(std::in_place, *ioc) {}

  // Posts `f` to the network thread unless the server is being destroyed.
  // Any thread. False when it was dropped.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(mu);
    if (ioStopped) return false;
    net::post(*ioc, std::forward<F>(f));
    return true;
  }

  // Runs `f` on the network thread and returns its result, or `ifGone` at
  // once when the network thread is gone: when the task cannot be posted,
  // or is dropped unrun with the event loop. Not for use on the network
  // thread itself.
  template <class F, class R = std::invoke_result_t<F&>>
  R runOnNetwork(F f, R ifGone) {
    // The task alone owns the promise, so that dropping the task breaks it
    // and wakes the waiting thread.
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    if (!post([promise = std::move(promise), f = std::move(f)]() mutable {
          promise->set_value(f());
        })) {
      return ifGone;
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {  // broken: dropped unrun
      return ifGone;
    }
  }

  // Network thread only, unless noted.
  error doListen(std::string_view address, std::uint16_t port);
  void startAccept();
  void onAccept(const errorCode& ec, tcp::socket s);
  void finishServe(const error& e);  // any thread holding no lock
  void applyShutdown();
  void changeBusy(int delta);        // any thread holding no lock

  const settings cfg;
  std::unique_ptr<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread netThread;
  // Handler threads; any thread.
  workerPool handlers;
  // The lookups that give each connection its own quick handler, when
  // serve() was given them; started by serve().
  lookupRounds lookups;

  // Network thread only.
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  // Every connection's quick handler, when the connections have no handler
  // of their own (see lookups).
  std::shared_ptr<const quickHandler> handle;
  std::unordered_set<std::shared_ptr<connection>> connections;

  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<int> listenCode{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  bool ioStopped = false;  // the network thread is gone; post nothing more
  bool listening = false;
  bool serving = false;
  bool serveDone = false;
  error serveResult;
  bool shutdownApplied = false;
  std::size_t busy = 0;  // connections reading, handling or answering a request
};

}  // namespace velunara::http::detail
