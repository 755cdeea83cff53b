// The lookups of connections' clients (perConnection::lookUp), off the
// network thread and without a thread per connection: one thread of the
// server's own runs them in rounds, each round taking every connection
// waiting at that moment and making one call for all of them. A burst of
// connections thus costs one call (one read of the system's tables, for
// the connector's lookup) per round and one thread in all, however many
// connections arrive. What a round gives each connection is its own quick
// handler. Internal to the server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/http/message.h"
#include "platform/platform.h"

namespace velunara::http::detail {

class connection;
struct serverCore;

class lookupRounds {
 public:
  // Each connection's quick handler, for a round of connections, in order.
  using lookUpFn =
      std::function<std::vector<quickHandler>(std::span<const platform::tcpConnection>)>;
  using result = std::shared_ptr<const quickHandler>;

  lookupRounds() = default;
  // stop(), when the server did not.
  ~lookupRounds();
  lookupRounds(const lookupRounds&) = delete;
  lookupRounds& operator=(const lookupRounds&) = delete;

  // Starts the thread, which calls `lookUp` for the connections added and
  // hands each connection its result on the network thread
  // (connection::onLookedUp). At most `queueLimit` connections wait for a
  // round. False when the thread cannot be started.
  bool start(std::shared_ptr<serverCore> core, lookUpFn lookUp, std::size_t queueLimit);
  bool started() const { return s_ != nullptr; }

  // Network thread. Queues `conn` for the next round; false when the queue
  // is full, so that the connection was not queued.
  bool add(const platform::tcpConnection& ends, std::weak_ptr<connection> conn);

  // Any thread but the lookups' own. Ends the thread: at once when it
  // waits for connections, after its round when it is in one (it is then
  // left to end by itself). Connections still waiting get no result.
  void stop();

  struct state;  // shared with the thread, which may outlive this object

 private:
  std::shared_ptr<state> s_;
  std::thread thread_;
};

}  // namespace velunara::http::detail
