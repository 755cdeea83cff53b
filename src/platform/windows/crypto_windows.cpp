// SHA-256 and random bytes from Windows CNG.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace velunara::platform {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The digest has no error path in its interface: CNG fails here only when
// it cannot allocate or lacks SHA-256, and carrying on would hand out wrong
// identifiers.
[[noreturn]] void fatal(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "velunara: %s failed (NTSTATUS 0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// Opened once and kept for the life of the process; the initialisation of a
// function-local static is safe when two tasks hash at once.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!succeeded(status)) fatal("BCryptOpenAlgorithmProvider", status);
    return h;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  const NTSTATUS status = BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) fatal("BCryptCreateHash", status);
  return h;
}

// The system's description of an NTSTATUS, from ntdll's message table.
error statusError(NTSTATUS status) {
  wchar_t buf[512];
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"ntdll.dll"), static_cast<DWORD>(status), 0, buf,
      static_cast<DWORD>(std::size(buf)), nullptr);
  std::string text;
  if (n > 0) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0,
                                        nullptr, nullptr);
    text.resize(static_cast<std::size_t>(std::max(len, 0)));
    if (len > 0) {
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr,
                          nullptr);
    }
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
    text = code;
  }
  return error::make(std::move(text));
}

// Caps one call's length to what a ULONG holds comfortably.
constexpr std::size_t maxChunk = 1 << 30;

}  // namespace

struct sha256::impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~impl() {
    if (h != nullptr) BCryptDestroyHash(h);
  }
};

sha256::sha256() : p_(std::make_unique<impl>()) { p_->h = newHash(); }

sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), maxChunk);
    // CNG does not write through the pointer; its prototype is not const.
    const NTSTATUS status = BCryptHashData(p_->h, const_cast<PUCHAR>(data.data()),
                                           static_cast<ULONG>(n), 0);
    if (!succeeded(status)) fatal("BCryptHashData", status);
    data = data.subspan(n);
  }
}

std::array<std::uint8_t, 32> sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  const NTSTATUS status = BCryptFinishHash(p_->h, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!succeeded(status)) fatal("BCryptFinishHash", status);
  // A finished CNG hash cannot take more data; start a new message.
  BCryptDestroyHash(p_->h);
  p_->h = newHash();
  return out;
}

error randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), maxChunk);
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) return statusError(status);
    out = out.subspan(n);
  }
  return {};
}

}  // namespace velunara::platform
