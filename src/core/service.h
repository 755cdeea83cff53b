// The connector's HTTP service: the request gate, browser pairing and the
// font routes, over one catalog.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gate.h"
#include "core/http/message.h"
#include "core/records.h"

namespace velunara {

class catalog;

// The web application's two origins; nothing else may use the interface.
inline constexpr std::string_view allowedOrigins[] = {
    "https://velunara.com.br",
    "https://www.velunara.com.br",
};
// The only host the connector answers to.
inline constexpr std::string_view serviceHost = "127.0.0.1:47736";
// The interface version sent to the web application.
inline constexpr std::string_view interfaceVersion = "1.0.1";

// Writes `value` as the JSON answer with `status`, followed by a line feed.
void respond(http::responseWriter& w, int status, const nlohmann::ordered_json& value);

class service {
 public:
  // The visibility probe; may be unset. Set before serving starts.
  std::function<std::optional<bool>(const font&)> verify;
  catalog* fonts = nullptr;
  std::string dir;
  // Asks the user whether to pair the browser of an origin; may block.
  std::function<bool(const std::string& origin)> approve;
  oneSlotGate pairing;
  oneSlotGate uploads;

  // The only request handler: the gate, then pairing or a font route.
  void ServeHTTP(http::responseWriter& w, http::request& r);

  // The bearer test: whether `authorization` carries a token paired with
  // `origin`.
  bool allowed(std::string_view origin, std::string_view authorization) const;

 private:
  mutable std::mutex mu;          // guards keys
  std::vector<std::string> keys;  // stored browser keys, oldest first
};

// The stored browser key of a token: SHA-256 of origin, a 0 byte, token.
std::string keyHash(std::string_view origin, std::string_view token);

}  // namespace velunara
