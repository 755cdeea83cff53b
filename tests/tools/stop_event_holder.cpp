// A stand-in for a serving connector as far as the stop event goes: creates
// the event the way the serving role does, waits until someone signals it
// (at most the given number of seconds, default 60, so that a forgotten
// holder ends by itself), then closes it and exits. The rig's own tests use
// it to prove stopping and the presence test without the real connector.
//
// With --deaf first, it ignores the signal and holds the event for the whole
// time: a connector that never finishes stopping.
//
// Exit codes: 0 stopped through the event, 1 the wait timed out, 2 the
// event could not be created, 3 an event of that name existed already.
#include <windows.h>

#include <cwchar>

#include "platform/windows/base_windows.h"
#include "windows/stop_event.h"

int wmain(int argc, wchar_t** argv) {
  const bool deaf = argc > 1 && std::wcscmp(argv[1], L"--deaf") == 0;
  if (deaf) {
    --argc;
    ++argv;
  }
  const DWORD seconds = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 60;
  velunara::win::handle event(
      CreateEventW(nullptr, TRUE, FALSE, velunara::app::stopEventName));
  if (!event) return 2;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return 3;
  if (deaf) {
    Sleep(seconds * 1000);
    return 1;
  }
  const DWORD waited = WaitForSingleObject(event.get(), seconds * 1000);
  return waited == WAIT_OBJECT_0 ? 0 : 1;
}
