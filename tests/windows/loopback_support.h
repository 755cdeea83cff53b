// Loopback sockets for the Windows tests that look up who owns a
// connection or a listener: Winsock for the test's life, a socket owner,
// endpoints in host byte order, and a bounded accept.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace velunara::testing {

class winsockUser {
 public:
  winsockUser() { started_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~winsockUser() {
    if (started_) WSACleanup();
  }
  winsockUser(const winsockUser&) = delete;
  winsockUser& operator=(const winsockUser&) = delete;

 private:
  WSADATA data_{};
  bool started_ = false;
};

class ownedSocket {
 public:
  ownedSocket() = default;
  explicit ownedSocket(SOCKET s) : s_(s) {}
  ownedSocket(ownedSocket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  ownedSocket& operator=(ownedSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ownedSocket(const ownedSocket&) = delete;
  ownedSocket& operator=(const ownedSocket&) = delete;
  ~ownedSocket() { reset(); }

  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (s_ != INVALID_SOCKET) closesocket(std::exchange(s_, INVALID_SOCKET));
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

inline platform::tcpEndpoint endpointOf(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

inline sockaddr_in addressOf(platform::tcpEndpoint e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.address);
  a.sin_port = htons(e.port);
  return a;
}

inline platform::tcpEndpoint localEndpoint(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  return endpointOf(a);
}

inline platform::tcpEndpoint remoteEndpoint(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  return endpointOf(a);
}

// Wine's TCP table names a socket's process only once that process has
// used the socket's Unix descriptor itself (a send, most socket options);
// sockets that only went through the wineserver (bind, listen, connect,
// accept, FIONBIO, select) are listed with process 0. Windows names the
// owner from the start. A harmless option read makes Wine name us.
inline void letWineNameTheOwner(SOCKET s) {
  BOOL keepAlive = FALSE;
  int size = sizeof keepAlive;
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepAlive), &size);
}

// A listening socket on `address` (host byte order) at `port`, exclusive
// as the connector's; port 0 lets the system pick one. Empty, and a
// failure of the test, when it cannot be made.
inline ownedSocket listenOn(std::uint32_t address = INADDR_LOOPBACK, std::uint16_t port = 0) {
  ownedSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const BOOL on = TRUE;
  setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  const sockaddr_in a = addressOf({address, port});
  if (!s || bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(s.get(), SOMAXCONN) != 0) {
    ADD_FAILURE() << "listen: Winsock error " << WSAGetLastError();
    return {};
  }
  letWineNameTheOwner(s.get());
  return s;
}

// A port of 127.0.0.1 that was free a moment ago.
inline std::uint16_t freePort() { return localEndpoint(listenOn().get()).port; }

// A connection from this process to `server`; empty, and a failure, when
// it cannot be made.
inline ownedSocket connectTo(platform::tcpEndpoint server) {
  ownedSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const sockaddr_in a = addressOf(server);
  if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: Winsock error " << WSAGetLastError();
    return {};
  }
  letWineNameTheOwner(s.get());
  return s;
}

// Whether something accepts connections on 127.0.0.1 at `port` (a
// listener's readiness, seen without binding the port).
inline bool acceptsConnections(std::uint16_t port) {
  ownedSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const sockaddr_in a = addressOf({INADDR_LOOPBACK, port});
  return s && connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// The next connection of `listener`, waiting at most `limit`; empty, and a
// failure, when none came.
inline ownedSocket acceptWithin(SOCKET listener, std::chrono::milliseconds limit) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
  if (select(0, &readable, nullptr, nullptr, &tv) != 1) {
    ADD_FAILURE() << "no connection within " << limit.count() << " ms";
    return {};
  }
  return ownedSocket(accept(listener, nullptr, nullptr));
}

}  // namespace velunara::testing
