/*
 * Converts text between UTF-8 and the UTF-16 of Windows through the unicode helpers, crossing
 * between char16_t and wchar_t units.
 */
#include "windows/wide.h"

#include <algorithm>

#include "core/unicode.h"

namespace velunara::win {

// The copy in wide and the pointer cast in narrow both rely on units of equal size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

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
