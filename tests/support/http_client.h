// A raw HTTP/1.1 client for tests: sends bytes exactly as given and reads
// answers byte for byte. Every operation has a time limit, so a server that
// hangs fails the test instead of stalling it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velunara::testing {

struct httpAnswer {
  int status = 0;
  std::string statusLine;  // without the line break
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte of this answer

  // The first value of `name` (case ignored), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

class rawClient {
 public:
  // Connects to 127.0.0.1:port; see connected(). A `receiveBuffer` other
  // than 0 asks the system for a receive buffer of that many bytes before
  // connecting, so that what the client leaves unread soon fills it (the
  // system may round it up).
  explicit rawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5),
                     std::size_t receiveBuffer = 0);
  ~rawClient();
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  bool connected() const;
  // The client's own port; 0 when not connected.
  std::uint16_t localPort() const;
  // Sends all of `bytes`; false on an error or when the time runs out.
  bool send(std::string_view bytes,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one answer: status line, headers and a Content-Length body (none
  // for 1xx, 204, 304 or when `head`). Nullopt on an error, on the end of
  // the stream before a whole answer, or when the time runs out.
  std::optional<httpAnswer> readAnswer(
      std::chrono::milliseconds timeout = std::chrono::seconds(10), bool head = false);
  // Reads until the server ends the connection (end of stream or reset) and
  // returns every byte received, including unread buffered ones; nullopt
  // when the time runs out first.
  std::optional<std::string> readUntilClose(std::chrono::milliseconds timeout);
  // Reads whatever arrives within `timeout`, at most `most` bytes, into the
  // bytes not yet consumed; returns how many came, or nullopt once the
  // server has ended the connection.
  std::optional<std::size_t> readSome(std::size_t most, std::chrono::milliseconds timeout);
  // Asks the system for a receive buffer of `bytes` from now on, as a
  // reader whose window grows once it takes data: a client made with a
  // tiny one then takes what it was sent in pieces of up to 64 KiB (the
  // window offered in the handshake had no room for more) instead of a
  // few KiB.
  void setReceiveBuffer(std::size_t bytes);
  // Ends the sending direction (FIN); reading stays possible.
  void shutdownSend();
  // Closes the socket at once.
  void close();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace velunara::testing
