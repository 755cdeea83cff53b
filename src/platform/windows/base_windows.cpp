/*
 * Turns Windows error codes into error values and converts text between UTF-8 and UTF-16; system
 * messages pass through narrow before they are trimmed.
 */
#include "platform/windows/base_windows.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/text/unicode.h"

namespace velunara::win {

// narrow reads wchar_t units in place as char16_t, which needs equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

error systemError(DWORD code, HMODULE messages, const char* fallback) {
  // A message may hold inserts such as %1; no arguments are passed for them, so they stay as text.
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (messages != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  wchar_t buf[1024];
  const DWORD n = FormatMessageW(flags, messages, code, 0, buf,
                                 static_cast<DWORD>(std::size(buf)), nullptr);
  // A failed lookup leaves n at 0, so the text is empty and the fallback is used.
  std::string text = narrow(std::wstring_view(buf, n));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    char number[64];
    std::snprintf(number, sizeof number, fallback, static_cast<unsigned long>(code));
    text = number;
  }
  return error::make(std::move(text));
}

// Call this before another Windows call can replace the thread's last error.
error lastError() { return systemError(GetLastError()); }

std::unique_ptr<wchar_t[]> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  const std::u16string units = unicode::toUTF16(text);
  auto buffer = std::make_unique<wchar_t[]>(units.size() + 1);
  std::copy(units.begin(), units.end(), buffer.get());
  buffer[units.size()] = L'\0';
  return buffer;
}

std::string narrow(std::wstring_view text) {
  return unicode::fromUTF16(
      std::span<const char16_t>(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace velunara::win
