// The benchmark's programs, one executable with three roles:
//
//   velunara-bench serve  DIR FONTS    the connector's real service and HTTP
//                                      server over a font driver that does
//                                      nothing, with FONTS fonts already
//                                      stored in DIR; pairs every browser
//                                      without asking
//   velunara-bench serve  DIR FONTS no-peer-check
//                                      the same without the lookup of each
//                                      connection's client
//   velunara-bench hold COUNT          COUNT idle loopback connections to a
//                                      listener of its own, held until
//                                      standard input ends: rows in the
//                                      system's connection table
//   velunara-bench lookup CALLS        CALLS lookups of one loopback
//                                      connection's client; prints the
//                                      microseconds per lookup and the
//                                      rows in the table
//   velunara-bench floor  DIR          the upload floor: one pass over the
//                                      body in 256 KiB reads, each written to
//                                      a file and hashed, then fsync
//   velunara-bench fill PORT COUNT TOKEN
//                                      COUNT uploads of small fonts, one
//                                      after the other; prints the seconds
//                                      of each tenth of them
//   velunara-bench upload PORT BYTES SEED TOKEN
//                                      one upload of a font of BYTES bytes
//                                      (SEED makes it unique); prints the
//                                      seconds from the first byte sent to
//                                      the whole answer read
//
// The servers listen on a free loopback port, print "port N" on a line of
// their own and serve until their standard input ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/http/server.h"
#include "core/service/service.h"
#include "core/text/hex.h"
#include "platform/platform.h"
#include "support/sfnt.h"

namespace {

using namespace velunara;

// Registers nothing: the benchmark measures the connector, not the session.
class noDriver final : public driver {
 public:
  error add(const std::string&) override { return {}; }
  void notify() override {}
  error remove(const std::string&) override { return {}; }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velunara-bench: %s\n", what.c_str());
  std::exit(1);
}

std::string hex64(std::uint64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return buf;
}

// ativas.json with `count` fonts, as the connector would have stored them.
void storeFonts(const std::string& dir, int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    const std::string id = hex64(0x5eed0000ULL + static_cast<unsigned>(i));
    if (i > 0) text += ",";
    text += "\"" + id + "\":{\"id\":\"" + id + "\",\"family\":\"Fam\xc3\xadlia " +
            std::to_string(count - i) + "\",\"ext\":\".ttf\",\"menu\":\"Menu " +
            std::to_string(i) + "\"}";
  }
  text += "}";
  const std::string path = dir + "/ativas.json";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    die("cannot write " + path);
  }
}

void announcePort(std::uint16_t port) {
  std::printf("port %u\n", unsigned(port));
  std::fflush(stdout);
}

void waitForStdinEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int serve(const std::string& dir, int fonts, bool peerCheck) {
  if (platform::makeDirs(dir)) die("cannot make " + dir);
  storeFonts(dir, fonts);
  noDriver os;
  auto cat = openCatalog(dir, os);
  if (!cat) die("catalog: " + cat.error().text());
  std::shared_ptr<catalog> opened = std::move(*cat);
  auto svc = openService(opened, dir, {.approve = [](const std::string&) { return true; }});
  if (!svc) die("service: " + svc.error().text());
  http::server srv;
  if (error e = srv.listen("127.0.0.1", 0)) die("listen: " + e.text());
  std::thread serving([&] {
    service* s = svc->get();
    // As the connector serves: each connection's client looked up once, or
    // (no-peer-check) every client taken as unknown.
    const error served =
        peerCheck ? srv.serve(http::perConnection<peerVerdict>{
                        .lookUp = lookUpClients,
                        .handle = [s](http::responseWriter& w, const http::request& r,
                                      const peerVerdict& client) {
                          return s->tryServeHTTP(w, r, client);
                        }})
                  : srv.serve([s](http::responseWriter& w, const http::request& r) {
                      return s->tryServeHTTP(w, r, peerVerdict::unknown);
                    });
    // Only the shutdown below may end serving; anything else would leave
    // the measurements talking to a dead server.
    if (!is(served, http::serverClosed())) die("serve: " + served.text());
  });
  announcePort(srv.port());
  waitForStdinEnd();
  srv.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  serving.join();
  opened->close();
  return 0;
}

// ------------------------------------------------------------ the client's lookup

int listenLoopback(std::uint16_t& port);

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

platform::tcpEndpoint localOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) die("getsockname");
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

int hold(int count) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  std::uint16_t port = 0;
  const int lfd = listenLoopback(port);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(connectLoopback(port));
    const int s = ::accept(lfd, nullptr, nullptr);
    if (s < 0) die("accept");
    fds.push_back(s);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  waitForStdinEnd();
  return 0;
}

int tableRows() {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  int rows = -1;  // the first line names the columns
  for (int c; (c = std::fgetc(f)) != EOF;) rows += c == '\n';
  std::fclose(f);
  return rows;
}

int lookup(int calls) {
  std::uint16_t port = 0;
  const int lfd = listenLoopback(port);
  const int client = connectLoopback(port);
  const int accepted = ::accept(lfd, nullptr, nullptr);
  if (accepted < 0) die("accept");
  const platform::tcpConnection self{localOf(accepted, false), localOf(accepted, true)};
  int allowed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    allowed += lookUpClients({&self, 1}).at(0) == peerVerdict::allow;
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
      calls;
  if (allowed != calls) die("the lookup did not find this process's own connection");
  std::printf("%.1f %d\n", us, tableRows());
  ::close(client);
  ::close(accepted);
  ::close(lfd);
  return 0;
}

// ------------------------------------------------------------ floor

bool readLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    const auto eol = buf.find("\r\n");
    if (eol != std::string::npos) {
      line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      return true;
    }
    char tmp[4096];
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void floorConnection(int fd, const std::string& dir) {
  std::string pending, line;
  for (;;) {
    std::uint64_t length = 0;
    if (!readLine(fd, pending, line)) return;
    while (readLine(fd, pending, line) && !line.empty()) {
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        length = std::strtoull(line.c_str() + 15, nullptr, 10);
      }
    }
    const std::string path = dir + "/floor.tmp";
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) die("cannot write " + path);
    platform::sha256 digest;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t got = 0;
    auto take = [&](const std::uint8_t* p, std::size_t n) {
      if (::write(out, p, n) != static_cast<ssize_t>(n)) die("write failed");
      digest.update(std::span<const std::uint8_t>(p, n));
      got += n;
    };
    const std::size_t early = std::min<std::uint64_t>(pending.size(), length);
    take(reinterpret_cast<const std::uint8_t*>(pending.data()), early);
    pending.erase(0, early);
    while (got < length) {
      const std::size_t want = std::min<std::uint64_t>(buf.size(), length - got);
      const ssize_t n = ::read(fd, buf.data(), want);
      if (n <= 0) return;
      take(buf.data(), static_cast<std::size_t>(n));
    }
    ::fsync(out);
    ::close(out);
    ::unlink(path.c_str());
    const std::string body = "{\"sha256\":\"" + hexLower(digest.finish()) + "\"}\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
  }
}

int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("cannot listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

int floorServer(const std::string& dir) {
  if (platform::makeDirs(dir)) die("cannot make " + dir);
  std::uint16_t port = 0;
  const int lfd = listenLoopback(port);
  std::thread([lfd, dir] {
    for (;;) {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd, dir] {
        floorConnection(fd, dir);
        ::close(fd);
      }).detach();
    }
  }).detach();
  announcePort(port);
  waitForStdinEnd();
  // Connection threads may still be finishing (freeing their digest): end
  // without running exit handlers such as OpenSSL's clean-up under them.
  std::_Exit(0);
}

// ------------------------------------------------------------ upload client

std::vector<std::uint8_t> fontOfSize(std::size_t size, const std::string& family) {
  using namespace velunara::testing;
  auto small = minimalFont(family);
  if (small.size() >= size) return small;
  // A filler table makes up the size; inspection reads only what it needs.
  std::vector<sfntTable> tables;
  const std::u16string name16(family.begin(), family.end());
  const nameRecord records[] = {{1, name16}};
  tables.push_back({"cmap", std::vector<std::uint8_t>(4, 0)});
  tables.push_back({"head", std::vector<std::uint8_t>(54, 0)});
  tables.push_back({"name", nameTable(records)});
  auto probe = buildFont(tables);
  const std::size_t fill = size > probe.size() + 16 + 4 ? size - probe.size() - 16 - 4 : 0;
  std::vector<std::uint8_t> filler(fill & ~std::size_t(3));
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<std::uint8_t>(i * 131 + 7);
  tables.push_back({"zzzz", std::move(filler)});
  return buildFont(tables);
}

// Uploads `font` on a new connection; the seconds from the first byte sent
// to the whole answer read.
double uploadOnce(std::uint16_t port, const std::vector<std::uint8_t>& font,
                  const std::string& token) {
  const std::string head =
      "POST /v1/fontes HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nOrigin: " +
      std::string(allowedOrigins[0]) + "\r\nX-Letravento: 1\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(font.size()) + "\r\n\r\n";
  const int fd = connectLoopback(port);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto t0 = std::chrono::steady_clock::now();
  auto sendAll = [&](const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
      if (k <= 0) die("send");
      c += k;
      n -= static_cast<std::size_t>(k);
    }
  };
  sendAll(head.data(), head.size());
  sendAll(font.data(), font.size());
  std::string answer;
  char buf[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || answer.size() < need) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    const auto end = answer.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const auto cl = answer.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        need = end + 4 + std::strtoull(answer.c_str() + cl + 16, nullptr, 10);
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0) die("upload answered: " + answer.substr(0, 200));
  return seconds;
}

int upload(std::uint16_t port, std::size_t size, int seed, const std::string& token) {
  const auto font = fontOfSize(size, "Upload " + std::to_string(seed));
  std::printf("%.6f\n", uploadOnce(port, font, token));
  return 0;
}

// Fills the catalog with `count` small fonts, one upload after the other,
// and prints the seconds each tenth of them took, one line per tenth: a
// catalog whose every change costs in proportion to its size shows as a
// rising line.
int fill(std::uint16_t port, int count, const std::string& token) {
  const int tenth = std::max(1, count / 10);
  double block = 0;
  for (int i = 0; i < count; ++i) {
    block += uploadOnce(port, fontOfSize(0, "Fill " + std::to_string(i)), token);
    if ((i + 1) % tenth == 0) {
      std::printf("%.6f\n", block);
      block = 0;
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") {
    return serve(args[1], std::atoi(args[2].c_str()), true);
  }
  if (args.size() == 4 && args[0] == "serve" && args[3] == "no-peer-check") {
    return serve(args[1], std::atoi(args[2].c_str()), false);
  }
  if (args.size() == 2 && args[0] == "hold") return hold(std::atoi(args[1].c_str()));
  if (args.size() == 2 && args[0] == "lookup") return lookup(std::atoi(args[1].c_str()));
  if (args.size() == 2 && args[0] == "floor") return floorServer(args[1]);
  if (args.size() == 5 && args[0] == "upload") {
    return upload(static_cast<std::uint16_t>(std::atoi(args[1].c_str())),
                  std::strtoull(args[2].c_str(), nullptr, 10), std::atoi(args[3].c_str()), args[4]);
  }
  if (args.size() == 4 && args[0] == "fill") {
    return fill(static_cast<std::uint16_t>(std::atoi(args[1].c_str())), std::atoi(args[2].c_str()),
                args[3]);
  }
  std::fprintf(stderr,
               "usage: velunara-bench serve DIR FONTS [no-peer-check] | hold COUNT | lookup CALLS | "
               "floor DIR | upload PORT BYTES SEED TOKEN | "
               "fill PORT COUNT TOKEN\n");
  return 2;
}
