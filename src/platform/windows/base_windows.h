// What every part of the program that calls Windows stands on: the
// system's errors as the program's error values, UTF-8 to UTF-16 and back
// with one rule for invalid input, and one owner for every kind of handle.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_resource.h"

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

// Every kind of handle has one owner, uniqueResource (base/unique_resource.h),
// with the close function and the "none" values of its kind in its traits.
// Closing keeps GetLastError() intact, so that a failure can be reported
// after the clean-up that an owner's destruction makes on the way out.
template <class Close>
void keepingLastError(Close close) {
  const DWORD saved = GetLastError();
  close();
  SetLastError(saved);
}

// Kernel objects: files, processes, threads, events. Windows gives either
// null or INVALID_HANDLE_VALUE for "none", depending on the call.
struct kernelHandleTraits {
  using type = HANDLE;
  static type empty() { return nullptr; }
  static bool isEmpty(type h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
  static void close(type h) { keepingLastError([h] { CloseHandle(h); }); }
};
using handle = uniqueResource<kernelHandleTraits>;

// A directory search from FindFirstFileExW.
struct findHandleTraits {
  using type = HANDLE;
  static type empty() { return INVALID_HANDLE_VALUE; }
  static bool isEmpty(type h) { return h == INVALID_HANDLE_VALUE || h == nullptr; }
  static void close(type h) { keepingLastError([h] { FindClose(h); }); }
};
using findHandle = uniqueResource<findHandleTraits>;

// Memory that a Windows call allocated with LocalAlloc for its caller.
struct localMemoryTraits {
  using type = HLOCAL;
  static type empty() { return nullptr; }
  static bool isEmpty(type p) { return p == nullptr; }
  static void close(type p) { keepingLastError([p] { LocalFree(p); }); }
};
using localMemory = uniqueResource<localMemoryTraits>;

// The screen's device context, from GetDC(nullptr).
struct screenDCTraits {
  using type = HDC;
  static type empty() { return nullptr; }
  static bool isEmpty(type dc) { return dc == nullptr; }
  static void close(type dc) { keepingLastError([dc] { ReleaseDC(nullptr, dc); }); }
};
using screenDC = uniqueResource<screenDCTraits>;

}  // namespace velunara::win
