// What every part of the program that calls Windows stands on: the
// system's errors as the program's error values, UTF-8 to UTF-16 and back
// with one rule for invalid input, and one owner for every kind of handle.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velunara::win {

// ---------------------------------------------------------------- errors

// The system's own description of `code`, without its trailing line break.
// `messages` is the module whose message table describes the code: null
// for Win32 and Winsock errors (the system's own table), ntdll for an
// NTSTATUS. When the table has no text, `fallback` is formatted with the
// code as an unsigned long.
error systemError(DWORD code, HMODULE messages = nullptr,
                  const char* fallback = "Windows error %lu");
// systemError(GetLastError()).
error lastError();

// ---------------------------------------------------------------- text

// A new buffer holding `text` in UTF-16 followed by one NUL unit; the empty
// text gives a buffer holding only the NUL. Bytes that are not UTF-8 become
// U+FFFD, one for each byte. Text with a NUL byte gives a null pointer and
// no error: the caller passes it on and the procedure that receives it
// fails, rather than acting on a shortened name.
std::unique_ptr<wchar_t[]> wide(std::string_view text);

// UTF-16 from Windows back to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// ---------------------------------------------------------------- handles

// A move-only owner of one resource, closed by Traits::close and empty
// when it holds Traits::empty() (as in WIL's unique_any). Closing keeps
// GetLastError() intact, so a failure can be reported after the clean-up.
template <class Traits>
class uniqueResource {
 public:
  using type = typename Traits::type;

  uniqueResource() = default;
  explicit uniqueResource(type r) : r_(Traits::isEmpty(r) ? Traits::empty() : r) {}
  uniqueResource(uniqueResource&& o) noexcept : r_(std::exchange(o.r_, Traits::empty())) {}
  uniqueResource& operator=(uniqueResource&& o) noexcept {
    if (this != &o) reset(std::exchange(o.r_, Traits::empty()));
    return *this;
  }
  uniqueResource(const uniqueResource&) = delete;
  uniqueResource& operator=(const uniqueResource&) = delete;
  ~uniqueResource() { reset(); }

  type get() const { return r_; }
  explicit operator bool() const { return !Traits::isEmpty(r_); }
  type release() { return std::exchange(r_, Traits::empty()); }
  void reset(type r = Traits::empty()) {
    if (!Traits::isEmpty(r_)) {
      const DWORD saved = GetLastError();
      Traits::close(r_);
      SetLastError(saved);
    }
    r_ = Traits::isEmpty(r) ? Traits::empty() : r;
  }

 private:
  type r_ = Traits::empty();
};

// Kernel objects: files, processes, threads, events. Windows gives either
// null or INVALID_HANDLE_VALUE for "none", depending on the call.
struct kernelHandleTraits {
  using type = HANDLE;
  static type empty() { return nullptr; }
  static bool isEmpty(type h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
  static void close(type h) { CloseHandle(h); }
};
using handle = uniqueResource<kernelHandleTraits>;

// A directory search from FindFirstFileExW.
struct findHandleTraits {
  using type = HANDLE;
  static type empty() { return INVALID_HANDLE_VALUE; }
  static bool isEmpty(type h) { return h == INVALID_HANDLE_VALUE || h == nullptr; }
  static void close(type h) { FindClose(h); }
};
using findHandle = uniqueResource<findHandleTraits>;

// Memory that a Windows call allocated with LocalAlloc for its caller.
struct localMemoryTraits {
  using type = HLOCAL;
  static type empty() { return nullptr; }
  static bool isEmpty(type p) { return p == nullptr; }
  static void close(type p) { LocalFree(p); }
};
using localMemory = uniqueResource<localMemoryTraits>;

// The screen's device context, from GetDC(nullptr).
struct screenDCTraits {
  using type = HDC;
  static type empty() { return nullptr; }
  static bool isEmpty(type dc) { return dc == nullptr; }
  static void close(type dc) { ReleaseDC(nullptr, dc); }
};
using screenDC = uniqueResource<screenDCTraits>;

}  // namespace velunara::win
