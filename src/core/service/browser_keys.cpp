#include "core/service/browser_keys.h"

#include <array>
#include <cstdint>
#include <span>

#include "core/app_layout.h"
#include "core/text/hex.h"
#include "core/text/json.h"
#include "platform/platform.h"

namespace velunara {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares keys of equal length without an early exit, so the time taken
// tells nothing about where a guess went wrong.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace

bool validToken(std::string_view text) {
  return text.size() == 2 * tokenBytes && lowerHexDigits(text);
}

std::string keyHash(std::string_view origin, std::string_view token) {
  platform::sha256 h;
  const std::uint8_t separator = 0;
  h.update(bytesOf(origin));
  h.update(std::span<const std::uint8_t>(&separator, 1));
  h.update(bytesOf(token));
  return hexLower(h.finish());
}

std::expected<std::vector<std::string>, error> decodeStringList(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> list;
  if (doc->type == json::node::kind::null) return list;
  if (doc->type != json::node::kind::array) {
    return std::unexpected(error::make("json: the value is not a list of texts"));
  }
  list.reserve(doc->elements.size());
  // A null element is not a text either: read as an empty key, it would
  // hide a damaged file.
  for (auto& element : doc->elements) {
    if (element.type != json::node::kind::string) {
      return std::unexpected(error::make("json: an element of the list is not a text"));
    }
    list.push_back(std::move(element.text));
  }
  return list;
}

void encodeStringList(const std::vector<std::string>& list, std::string& out) {
  out.clear();
  json::writer w(out);
  w.beginArray();
  for (const auto& text : list) w.string(text);
  w.endArray();
}

std::expected<std::unique_ptr<browserKeys>, error> openBrowserKeys(std::string dir) {
  // A write of navegadores.json that was interrupted, or whose rename
  // failed, leaves its temporary file here. Only the serving role writes
  // these files, and it has not started writing yet: every one is a
  // leftover, and on Windows it would keep the uninstaller's script from
  // removing the directory. A tidy-up, so a listing that fails (its err) is
  // ignored: what it did list is removed, the rest waits for the next start
  // or the uninstaller, and the keys are read all the same.
  const platform::dirListing listed = platform::listDir(dir);
  for (const auto& entry : listed.entries) {
    if (!entry.isDir && entry.name.starts_with(writeTempPrefix)) {
      (void)platform::removeFile(platform::joinPath(dir, entry.name));
    }
  }

  // A damaged file is not replaced by an empty list: that would silently
  // unpair every browser. The caller refuses to start instead.
  auto text = platform::readFileIfExists(platform::joinPath(dir, browsersFileName));
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> stored;
  if (*text) {
    auto decoded = decodeStringList(**text);
    if (!decoded) return std::unexpected(decoded.error());
    stored = std::move(*decoded);
  }
  return std::make_unique<browserKeys>(std::move(dir), std::move(stored));
}

browserKeys::browserKeys(std::string dir, std::vector<std::string> stored)
    : path(platform::joinPath(dir, browsersFileName)),
      keys(std::make_shared<const std::vector<std::string>>(std::move(stored))) {}

bool browserKeys::allowed(std::string_view origin, std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return false;
  const std::string_view token = authorization.substr(scheme.size());
  if (!validToken(token)) return false;
  const std::string key = keyHash(origin, token);
  // The keys as last published: an issue writing the file holds up no
  // request.
  const std::shared_ptr<const std::vector<std::string>> stored = keys.load();
  for (const auto& k : *stored) {
    if (sameKey(k, key)) return true;
  }
  return false;
}

std::expected<std::string, issueFailure> browserKeys::issue(std::string_view origin) {
  std::array<std::uint8_t, tokenBytes> raw{};
  if (platform::randomBytes(raw)) return std::unexpected(issueFailure::noRandom);
  std::string token = hexLower(raw);

  // The bearer test goes on meanwhile with the published keys, which are
  // replaced only once the new list is on disk.
  std::lock_guard lock(writeMu);
  std::vector<std::string> next = *keys.load();
  next.push_back(keyHash(origin, token));
  if (next.size() > maxBrowserKeys) {
    next.erase(next.begin(), next.end() - static_cast<std::ptrdiff_t>(maxBrowserKeys));
  }
  encodeStringList(next, buffer);
  if (platform::replaceFile(path, bytesOf(buffer), writeTempPrefix,
                            platform::patienceFromNow())) {
    return std::unexpected(issueFailure::notSaved);
  }
  keys.publish(std::make_shared<const std::vector<std::string>>(std::move(next)));
  return token;
}

}  // namespace velunara
