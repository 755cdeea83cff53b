// The listener and the public server: binding, accepting with a growing pause
// on temporary failures, serving, shutting down and tearing down. Each
// accepted socket becomes a connection (connection.h).

#include "core/http/server.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/http/connection.h"
#include "core/http/server_core.h"
#include "platform/platform.h"

namespace velunara::http {

using detail::errorCode;
using detail::tcp;
namespace net = boost::asio;
using clock = std::chrono::steady_clock;

const error& serverClosed() {
  static const error e = error::make("http: Server closed");
  return e;
}

error detail::ioError(const errorCode& ec) { return error::make(ec.message()); }

// ------------------------------------------------------------ core

void detail::serverCore::changeBusy(int delta) {
  std::lock_guard lk(mu);
  busy += delta;
  // Only a shutdown waits for the connections to fall idle; waking the
  // thread waiting in serve() on every request would cost two context
  // switches each time.
  if (busy == 0 && shuttingDown) cv.notify_all();
}

void detail::serverCore::finishServe(const error& e) {
  {
    std::lock_guard lk(mu);
    if (serveDone) return;
    serveDone = true;
    serveResult = e;
  }
  cv.notify_all();
}

error detail::serverCore::doListen(std::string_view address, std::uint16_t port) {
  if (acceptor->is_open()) return error::make("http: the server is listening already");
  errorCode ec;
  const auto ip = net::ip::make_address_v4(std::string(address), ec);
  if (ec) return ioError(ec);
  acceptor->open(tcp::v4(), ec);
  listenCode = ec.value();
  if (ec) return ioError(ec);
  // Never Asio's reuse_address default: on Windows it would let another
  // program bind the same port beside us.
  if (error e = platform::setListenerAddressPolicy(acceptor->native_handle()); e) {
    acceptor->close(ec);
    return e;
  }
  platform::makeNonInheritable(acceptor->native_handle());
  acceptor->bind(tcp::endpoint(ip, port), ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  listenCode = ec.value();
  if (ec) {
    errorCode ignored;
    acceptor->close(ignored);
    return ioError(ec);
  }
  boundPort = acceptor->local_endpoint(ec).port();
  std::lock_guard lk(mu);
  listening = true;
  return {};
}

void detail::serverCore::startAccept() {
  {
    std::lock_guard lk(mu);
    if (serveDone) return;
  }
  if (shuttingDown) {
    finishServe(serverClosed());
    return;
  }
  acceptor->async_accept(
      [this](const errorCode& ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

void detail::serverCore::onAccept(const errorCode& ec, tcp::socket s) {
  if (shuttingDown) {
    errorCode ignored;
    s.close(ignored);
    finishServe(serverClosed());
    return;
  }
  if (ec) {
    // Running out of descriptors or memory passes: ride it out by retrying
    // with a growing pause rather than end the server.
    const bool temporary =
        ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec == net::error::connection_aborted ||
        ec == net::error::connection_reset || ec == net::error::try_again ||
        ec == net::error::interrupted ||
        ec == boost::system::errc::too_many_files_open_in_system;
    if (temporary && acceptor->is_open()) {
      using std::chrono::milliseconds;
      acceptBackoff = acceptBackoff.count() == 0
                          ? milliseconds(5)
                          : std::min(acceptBackoff * 2, milliseconds(1000));
      acceptRetry->expires_after(acceptBackoff);
      acceptRetry->async_wait([this](const errorCode& e) {
        if (!e) startAccept();
      });
      return;
    }
    finishServe(ioError(ec));
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  platform::makeNonInheritable(s.native_handle());
  errorCode ignored;
  s.set_option(tcp::no_delay(true), ignored);
  connection::open(*this, std::move(s));
  startAccept();
}

void detail::serverCore::applyShutdown() {
  errorCode ignored;
  acceptor->close(ignored);
  acceptRetry->cancel();
  finishServe(serverClosed());
  // Copy: closing removes connections from the set.
  const std::vector<std::shared_ptr<connection>> all(connections.begin(), connections.end());
  for (const auto& conn : all) conn->onServerShutdown();
  {
    std::lock_guard lk(mu);
    shutdownApplied = true;
  }
  cv.notify_all();
}

// ------------------------------------------------------------ server

server::server(settings s) : core_(std::make_shared<detail::serverCore>(s)) {
  core_->netThread = std::thread([c = core_.get()] { c->ioc->run(); });
}

server::~server() {
  detail::serverCore& c = *core_;
  {
    std::lock_guard lk(c.mu);
    c.ioStopped = true;
  }
  // A shutdown() waiting for busy connections gives up now: no answer can
  // be written any more.
  c.cv.notify_all();
  c.lookups.stop();
  c.work.reset();
  c.ioc->stop();
  if (c.netThread.joinable()) c.netThread.join();
  // The network thread is gone; this thread now owns what it owned.
  for (const auto& conn : c.connections) conn->abandon();
  c.connections.clear();
  c.acceptRetry.reset();
  c.acceptor.reset();
  // Destroys every handler still queued; body reads waiting on them fail.
  c.ioc.reset();
  c.finishServe(serverClosed());
}

error server::listen(std::string_view address, std::uint16_t port) {
  return core_->runOnNetwork([&] { return core_->doListen(address, port); }, serverClosed());
}

std::uint16_t server::port() const { return core_->boundPort; }

int server::listenErrorCode() const { return core_->listenCode; }

error server::serve(quickHandler h) { return serveConnections(std::move(h), {}); }

error server::serveConnections(quickHandler h, connectionHook hook) {
  // A copy: the server may be destroyed while this thread waits below, and
  // the waiting needs the core's lock and state.
  const std::shared_ptr<detail::serverCore> keep = core_;
  detail::serverCore& c = *keep;
  {
    std::lock_guard lk(c.mu);
    if (c.shuttingDown || c.ioStopped) return serverClosed();
    if (!c.listening) return error::make("http: the server is not listening");
    if (c.serving) return error::make("http: the server is serving already");
    c.serving = true;
  }
  // Without its lookups no connection could be served; with them, none is
  // served unlooked-up.
  if (hook &&
      !c.lookups.start(keep, std::move(hook), std::max<std::size_t>(c.cfg.lookupQueueLimit, 1))) {
    return error::make("http: cannot start the lookup thread");
  }
  c.post([&c, hp = std::make_shared<const quickHandler>(std::move(h))]() mutable {
    c.handle = std::move(hp);
    c.startAccept();
  });
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.serveDone; });
  return c.serveResult;
}

bool server::shutdown(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<detail::serverCore> keep = core_;  // as in serve()
  detail::serverCore& c = *keep;
  {
    std::lock_guard lk(c.mu);
    c.shuttingDown = true;
  }
  c.post([&c] { c.applyShutdown(); });
  std::unique_lock lk(c.mu);
  const auto answered = [&] { return c.shutdownApplied && c.busy == 0; };
  c.cv.wait_until(lk, deadline, [&] { return c.ioStopped || answered(); });
  return answered();
}

void server::closeListener() {
  (void)core_->runOnNetwork(
      [c = core_.get()] {
        errorCode ignored;
        c->acceptor->close(ignored);
        return true;
      },
      false);
}

}  // namespace velunara::http
