// Bearer tokens: the connector keeps only a hash of origin and token.
#include <array>
#include <cstdint>

#include "core/catalog/records.h"
#include "core/service/service.h"
#include "core/text/hex.h"
#include "platform/platform.h"

namespace velunara {

std::string keyHash(std::string_view origin, std::string_view token) {
  platform::sha256 h;
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::uint8_t separator = 0;
  h.update(bytes(origin));
  h.update(std::span<const std::uint8_t>(&separator, 1));
  h.update(bytes(token));
  const auto digest = h.finish();
  return hexLower(digest);
}

namespace {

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

bool service::allowed(std::string_view origin, std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return false;
  const std::string_view token = authorization.substr(scheme.size());
  if (!validID(token)) return false;
  const std::string key = keyHash(origin, token);
  // The keys as last published: a pairing writing the key file holds up
  // no request.
  const std::shared_ptr<const std::vector<std::string>> stored = keys.load();
  if (!stored) return false;
  for (const auto& k : *stored) {
    if (sameKey(k, key)) return true;
  }
  return false;
}

}  // namespace velunara
