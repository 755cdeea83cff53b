// The narrow interface through which the portable core reaches the operating
// system: files, hashing, random bytes and two socket settings. One
// implementation per platform (posix/, windows/), picked by the build.
// Paths are UTF-8 text; the Windows implementation converts them. Every
// error of the file system says what was being done and to which path, then
// gives the system's own description, which it wraps (fileError).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/unique_resource.h"

namespace velunara::platform {

// `dir` and `name` joined with the platform's separator ('\' on Windows).
std::string joinPath(std::string_view dir, std::string_view name);

// Until when a rename or a deletion waits for other programs to let go of
// a file. On Windows, scanners, indexers and backup tools open a new file as
// soon as it is closed and hold it for a moment, often without sharing its
// deletion; Windows then refuses to rename, replace or delete it (sharing
// violation, access denied). Such a refusal is tried again, with growing
// pauses, until the deadline; any other failure, or one past the deadline,
// is returned at once. The default deadline tries once. POSIX has no such
// refusals and tries once.
using deadline = std::chrono::steady_clock::time_point;
// How long the connector waits in all for one operation's files, and never
// longer while it holds a lock that other requests may be waiting for.
inline constexpr std::chrono::milliseconds heldFilePatience{2000};
inline deadline patienceFromNow() {
  return std::chrono::steady_clock::now() + heldFilePatience;
}

// The one wording of the file system's errors on both platforms, which
// the implementations use: what was being done, to which path, then the
// system's own description, which the error wraps (its cause):
//
//   open "C:\Users\Ana\AppData\Local\Velunaria\Conector\navegadores.json": Access is denied.
//   rename "/tmp/x/.write-12345" to "/tmp/x/ativas.json": No such file or directory
//
// The operations: open, create, read, write, flush, close, delete, create
// directory, list directory; a rename has renameError. A NUL byte in a path
// is written as \0, so that the text survives interfaces that end at one.
error fileError(std::string_view operation, std::string_view path, const error& system);
error renameError(std::string_view from, std::string_view to, const error& system);

// What a `file` holds: a POSIX descriptor, or a Windows HANDLE carried as an
// integer so that this header names no system type; -1 (on Windows
// INVALID_HANDLE_VALUE) holds nothing. `close` is the platform's own and
// its result is lost: file::close closes by hand to report it.
struct fileHandleTraits {
  using type = std::intptr_t;
  static constexpr type empty() { return -1; }
  static constexpr bool isEmpty(type h) { return h == -1; }
  static void close(type h);
};
using fileHandle = uniqueResource<fileHandleTraits>;

// An open file; closed on destruction (result ignored). Move-only. Its
// errors name the operation and the path it was opened by (fileError).
//
// The file keeps its position itself: read and write go on from where the
// last of them stopped (0 when opened). Every transfer names its offset to
// the system, so the system's own file pointer, which Windows moves even
// for a positioned read, plays no part, and readAt neither uses nor moves
// the position. readAt may run on several threads at once.
class file final : public readerAt {
 public:
  file() = default;
  file(fileHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  file(file&&) noexcept = default;
  file& operator=(file&&) noexcept = default;
  ~file() override = default;

  explicit operator bool() const { return static_cast<bool>(h_); }

  // Writes all of `data` at the position and moves it past them.
  error write(std::span<const std::uint8_t> data);
  // Reads up to out.size() bytes at the position and moves it past them; 0
  // at the end.
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out);
  // Reads up to out.size() bytes at absolute `offset`, leaving the position
  // alone; fewer only at the end of the file.
  std::expected<std::size_t, error> readAt(
      std::uint64_t offset, std::span<std::uint8_t> out) const override;
  // Flushes written data to stable storage.
  error flush();
  // Closes the file. A second close does nothing and returns no error.
  error close();

 private:
  fileHandle h_;
  std::string path_;
  std::uint64_t position_ = 0;
};

// Creates `path` exclusively (never an existing file), for reading and
// writing, read and write for the owner only where permission bits apply;
// nullopt when something already has that name.
std::expected<std::optional<file>, error> createNew(const std::string& path);

// A new file that deletes itself, closing it first, unless commit() has put
// it in place. Created exclusively in a directory, named by a prefix and a
// random decimal number of at most ten digits (a name already taken is
// tried again with another number).
class tempFile {
 public:
  static std::expected<tempFile, error> create(std::string_view dir, std::string_view prefix);
  tempFile(tempFile&& o) noexcept;
  tempFile& operator=(tempFile&&) = delete;
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile();

  const std::string& path() const { return path_; }
  // Renames the file to `target`, replacing a file there; from then on it is
  // no longer ours to delete. Close it first.
  error commit(const std::string& target, deadline patientUntil = {});
  // Until when the deletion waits for a program that holds the file; by
  // default for heldFilePatience from the moment of the deletion.
  void cleanUpBy(deadline d) { cleanUpBy_ = d; }

  file handle;

 private:
  tempFile(file f, std::string path) : handle(std::move(f)), path_(std::move(path)) {}
  std::string path_;  // empty once committed or moved from
  std::optional<deadline> cleanUpBy_;
};

// Replaces the file at `path` with `bytes` as a whole: they are written to a
// new temporary file beside it (named by `tempPrefix`), flushed to stable
// storage and renamed over `path`, so that the file holds either its old
// content or the whole new one. The file system's errors are returned as
// they come; on any failure the old file is untouched and the temporary
// file is gone. The rename, and the clean-up after a failure, wait for
// programs holding either file until `patientUntil`.
// REQUIRES: the caller serializes writers of one path.
error replaceFile(const std::string& path, std::span<const std::uint8_t> bytes,
                  std::string_view tempPrefix, deadline patientUntil = {});

// The directory that holds `path`, with '/' and '\' both taken as
// separators: "a/b.json" -> "a", "b.json" -> ".", "/b.json" -> "/",
// "C:\b.json" -> "C:\".
std::string dirOf(std::string_view path);

// Opens an existing file for reading.
std::expected<file, error> openRead(const std::string& path);
// Creates the file or cuts an existing one to length 0, for writing; owner
// read and write only where permission bits apply.
std::expected<file, error> createTruncate(const std::string& path);
// The rest of an open file, from its current position.
std::expected<std::string, error> readAll(file& f);
// The whole content of a file.
std::expected<std::string, error> readFile(const std::string& path);
// The whole content of a file, or nullopt when it does not exist.
std::expected<std::optional<std::string>, error> readFileIfExists(
    const std::string& path);
// Renames `from` to `to`, replacing a file at `to`.
error renameReplace(const std::string& from, const std::string& to,
                    deadline patientUntil = {});
error removeFile(const std::string& path, deadline patientUntil = {});
// Creates `path` and its missing parents, owner-only where permission bits
// apply; an existing directory is fine.
error makeDirs(const std::string& path);

struct dirEntry {
  std::string name;
  bool isDir = false;
};
// A directory's entries, in no particular order, and why the listing
// stopped early, if it did: on a failure part-way, the entries listed so far
// and the error. Iterates over the entries.
struct dirListing {
  std::vector<dirEntry> entries;
  error err;

  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
};
// The entries of `dir`, without "." and "..".
dirListing listDir(const std::string& dir);

// Streaming SHA-256.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> finish();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// Fills `out` from the system's cryptographic random source.
error randomBytes(std::span<std::uint8_t> out);

// Socket settings for the HTTP listener, on the native socket handle.
// Windows: exclusive address use, so no other program can bind the port
// beside us; POSIX: address reuse, so a restart does not wait out TIME_WAIT.
error setListenerAddressPolicy(std::uintptr_t socket);
// Keeps a socket out of child processes.
void makeNonInheritable(std::uintptr_t socket);

// An IPv4 TCP endpoint, address and port in host byte order.
struct tcpEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const tcpEndpoint&, const tcpEndpoint&) = default;
};

// What the system tells about the program on the other end of an accepted
// loopback connection. Facts only: what they mean for the connection is
// decided by the caller (the service's decidePeer).
struct peerFacts {
  // The system's table of TCP connections could be read.
  bool tableRead = false;
  // It holds the client's side of the connection: local endpoint the
  // client's, remote endpoint the server's.
  bool rowFound = false;
  // The process that owns the client's socket, as the table names it; 0
  // when the table names none (POSIX names the owning user instead).
  std::uint32_t pid = 0;
  enum class openResult {
    notTried,  // nothing to open: no row, or no process named
    byTable,   // no process needed: the table itself names the owner
    opened,    // the process could be opened for querying
    denied,    // access denied: another account's or a system process
    gone,      // the process ended before it could be opened
    failed,    // any other failure, of the open or of reading its token
  };
  openResult process = openResult::notTried;
  // Whether the owner is the user this program runs as, and whether it
  // runs in this program's logon session; unset when not found out.
  std::optional<bool> sameUser;
  std::optional<bool> sameSession;
  // A second read of the table, made while the process was held open,
  // still names the same process for the client's side, so its id was not
  // given to another process in between.
  bool rowUnchanged = false;
};

// One accepted TCP connection: the accepting side's own endpoint and its
// client's.
struct tcpConnection {
  tcpEndpoint server;
  tcpEndpoint client;
};

// Looks up the owners of the clients of `connections`, one set of facts
// each, in order. Reads system-wide tables (milliseconds with thousands of
// connections), once for all of them: a burst of connections costs one
// read, not one each. Never call it on a thread that others wait on.
std::vector<peerFacts> lookUpPeers(std::span<const tcpConnection> connections);

// lookUpPeers for one connection to `server` from `client`.
inline peerFacts lookUpPeer(tcpEndpoint server, tcpEndpoint client) {
  const tcpConnection one{server, client};
  return lookUpPeers({&one, 1}).front();
}

}  // namespace velunara::platform
