// The stored browser keys: for every token handed to a paired browser, the
// connector keeps a hash of origin and token, in memory and in
// navegadores.json, never the token itself.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/service/published.h"

namespace velunara {

// At most this many browser keys are kept; the oldest go first.
inline constexpr std::size_t maxBrowserKeys = 32;
// A token is this many random bytes, written as twice as many lower-case
// hexadecimal digits.
inline constexpr std::size_t tokenBytes = 32;

// Whether `text` has the form of a token: exactly 64 characters, each 0-9
// or a-f.
bool validToken(std::string_view text);

// Why issue() handed out no token. Either way the keys are as before.
enum class issueFailure {
  noRandom,  // the random source failed
  notSaved,  // navegadores.json could not be written
};

// The keys of the paired browsers, oldest first. Made by openBrowserKeys
// and kept at one address: it holds locks, and the bearer test of every
// request reads it.
class browserKeys {
 public:
  // `stored` as navegadores.json in `dir` holds them; issue() writes there.
  browserKeys(std::string dir, std::vector<std::string> stored);
  browserKeys(const browserKeys&) = delete;
  browserKeys& operator=(const browserKeys&) = delete;

  // The bearer test: whether `authorization` carries a token issued to
  // `origin` whose key is kept. Reads the published keys: never waits for
  // an issue in progress.
  bool allowed(std::string_view origin, std::string_view authorization) const;

  // A new token for `origin`. Its key joins the kept ones (the oldest go
  // beyond maxBrowserKeys), and they are published only once
  // navegadores.json holds them: a token handed out always has its key on
  // disk.
  std::expected<std::string, issueFailure> issue(std::string_view origin);

 private:
  std::string path;  // navegadores.json
  // Published whole, so that the bearer test reads them without a lock
  // that a file write could hold.
  published<std::vector<std::string>> keys;
  // Held by an issue from reading `keys` through the file write to the
  // publish, so that two writers never race on the file or lose each
  // other's key. Guards `buffer`.
  std::mutex writeMu;
  std::string buffer;  // navegadores.json's text, reused by every write
};

// navegadores.json's text: a list of texts. Null gives an empty list;
// anything else that is not an array of strings, a null element included,
// is an error.
std::expected<std::vector<std::string>, error> decodeStringList(std::string_view text);
// Replaces the content of `out` with the list; an empty list gives exactly [].
void encodeStringList(const std::vector<std::string>& list, std::string& out);

// The keys stored in navegadores.json in `dir`. A missing file means no
// keys, and so does one holding null; any other read or decoding error is
// returned unchanged.
std::expected<std::unique_ptr<browserKeys>, error> openBrowserKeys(std::string dir);

// The stored browser key of a token: SHA-256 of origin, a 0 byte, token.
std::string keyHash(std::string_view origin, std::string_view token);

}  // namespace velunara
