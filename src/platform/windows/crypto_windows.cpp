// SHA-256 and random bytes from Windows CNG. bcrypt.dll is not a KnownDLL,
// so it is loaded from System32 by hand (see system_library.h) and its
// procedures are looked up once.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "platform/windows/system_library.h"

namespace velunara::platform {

namespace {

struct cng {
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithmProvider;
  decltype(&BCryptCreateHash) createHash;
  decltype(&BCryptHashData) hashData;
  decltype(&BCryptFinishHash) finishHash;
  decltype(&BCryptDestroyHash) destroyHash;
  decltype(&BCryptGenRandom) genRandom;
  DWORD loadError;  // GetLastError() of the first lookup that failed, or 0

  bool complete() const { return loadError == 0; }
};

// Looked up at the first use; the initialisation of a function-local static
// is safe when two tasks make the first call at once.
const cng& bcrypt() {
  static const cng procs = [] {
    cng p{};
    auto find = [&p]<class F>(F& slot, const char* name) {
      slot = systemProcedureAs<F>(L"bcrypt.dll", name);
      if (slot == nullptr && p.loadError == 0) p.loadError = GetLastError() ? GetLastError() : 1;
    };
    find(p.openAlgorithmProvider, "BCryptOpenAlgorithmProvider");
    find(p.createHash, "BCryptCreateHash");
    find(p.hashData, "BCryptHashData");
    find(p.finishHash, "BCryptFinishHash");
    find(p.destroyHash, "BCryptDestroyHash");
    find(p.genRandom, "BCryptGenRandom");
    return p;
  }();
  return procs;
}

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
    if (!bcrypt().complete()) fatal("loading bcrypt.dll", static_cast<NTSTATUS>(bcrypt().loadError));
    BCRYPT_ALG_HANDLE h = nullptr;
    const NTSTATUS status = bcrypt().openAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!succeeded(status)) fatal("BCryptOpenAlgorithmProvider", status);
    return h;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  const NTSTATUS status = bcrypt().createHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) fatal("BCryptCreateHash", status);
  return h;
}

error statusError(NTSTATUS status) {
  return win::systemError(static_cast<DWORD>(status), GetModuleHandleW(L"ntdll.dll"),
                          "NTSTATUS 0x%08lx");
}

// Caps one call's length to what a ULONG holds comfortably.
constexpr std::size_t maxChunk = 1 << 30;

}  // namespace

struct sha256::impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~impl() {
    if (h != nullptr) bcrypt().destroyHash(h);
  }
};

sha256::sha256() : p_(std::make_unique<impl>()) { p_->h = newHash(); }

sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), maxChunk);
    // CNG does not write through the pointer; its prototype is not const.
    const NTSTATUS status = bcrypt().hashData(p_->h, const_cast<PUCHAR>(data.data()),
                                           static_cast<ULONG>(n), 0);
    if (!succeeded(status)) fatal("BCryptHashData", status);
    data = data.subspan(n);
  }
}

std::array<std::uint8_t, 32> sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  const NTSTATUS status = bcrypt().finishHash(p_->h, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!succeeded(status)) fatal("BCryptFinishHash", status);
  // A finished CNG hash cannot take more data; start a new message.
  bcrypt().destroyHash(p_->h);
  p_->h = newHash();
  return out;
}

error randomBytes(std::span<std::uint8_t> out) {
  if (!bcrypt().complete()) return win::systemError(bcrypt().loadError);
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), maxChunk);
    const NTSTATUS status =
        bcrypt().genRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) return statusError(status);
    out = out.subspan(n);
  }
  return {};
}

}  // namespace velunara::platform
