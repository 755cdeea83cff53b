// UTF-8 to the NUL-terminated UTF-16 that Windows procedures take.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velunara::win {

// A new buffer holding `text` in UTF-16 followed by one NUL unit; the empty
// text gives a buffer holding only the NUL. Text with a NUL byte gives a
// null pointer and no error: the caller passes it on and the procedure
// that receives it fails, rather than acting on a shortened name.
std::unique_ptr<wchar_t[]> wide(std::string_view text);

// UTF-16 from Windows back to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace velunara::win
