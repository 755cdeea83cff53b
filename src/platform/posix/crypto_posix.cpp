// SHA-256 and random bytes from OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace velunara::platform {

namespace {

// The digest has no error path in its interface: libcrypto fails here only
// when it cannot allocate or its SHA-256 is missing, and carrying on would
// hand out wrong identifiers.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "velunara: %s failed\n", what);
  std::abort();
}

}  // namespace

struct sha256::impl {
  EVP_MD_CTX* ctx = nullptr;
  ~impl() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : p_(std::make_unique<impl>()) {
  p_->ctx = EVP_MD_CTX_new();
  if (p_->ctx == nullptr || EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 initialisation");
  }
}

sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(p_->ctx, data.data(), data.size()) != 1) fatal("SHA-256 update");
}

std::array<std::uint8_t, 32> sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(p_->ctx, out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 finish");
  }
  // Ready for a new message.
  if (EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr) != 1) fatal("SHA-256 initialisation");
  return out;
}

error randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return error::make(text);
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace velunara::platform
