// The environment a headless browser is started with: this process's,
// without a display. Headless Chromium's GPU process still connects to the
// X server that $DISPLAY names, when one is named, and draws nothing until
// that server has answered; where the tests run, that is the server the
// whole suite shares (Wine's message boxes, xdotool, the other browsers).
// A page then drew no frame, and a click waited in vain, for as long as that
// server kept a new client waiting. A headless browser needs no display.
export function headlessEnv(env = process.env) {
  const { DISPLAY, WAYLAND_DISPLAY, ...rest } = env;
  return rest;
}
