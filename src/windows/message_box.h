// Message boxes: the program's only way of talking to the user.
#pragma once

#include <string>
#include <string_view>

namespace velunara::app {

inline constexpr std::string_view caption = "Velunara • Conector de fontes";

// Flags the program passes (the Windows values).
inline constexpr unsigned errorBoxFlags = 0x10;     // MB_ICONERROR, OK
inline constexpr unsigned questionFlags = 0x24;     // MB_YESNO | MB_ICONQUESTION
inline constexpr unsigned informationFlags = 0x40;  // MB_ICONINFORMATION, OK

// Shows a modal box with the program's caption, brought to the
// foreground; blocks the calling thread until the user closes it. True only
// when the user chose Yes; a failure of the call counts as No.
bool message(std::string_view text, unsigned flags);

// The approval prompt of the serving role: asks whether the page of
// `origin` may pair. True only for Yes.
bool approvalPrompt(const std::string& origin);

}  // namespace velunara::app
