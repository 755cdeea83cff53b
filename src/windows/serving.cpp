#include "windows/serving.h"

#include <windows.h>

#include <memory>
#include <thread>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "core/rules/install_rules.h"
#include "base/scope_exit.h"
#include "core/service/service.h"
#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "windows/app_layout.h"
#include "windows/visibility_probe.h"
#include "windows/message_box.h"
#include "windows/port_taken.h"
#include "windows/session.h"
#include "windows/stop_event.h"
#include "windows/windows_fonts.h"

namespace velunara::app {

error serve(const std::string& dir, const http::settings& settings) {
  // A profile whose paths grew too long since installation (or a connector
  // copied by hand): every activation would fail, so say why at the start.
  if (!pathsFit(dir)) return error::make(std::string(pathTooLongText));

  // Bound first, so a second connector fails before touching anything.
  http::server server(settings);
  if (server.listen(listenAddress, listenPort)) {
    return error::make(std::string(bindFailureText(listenPort, server.listenErrorCode())));
  }
  // Closed on every way out, after everything acquired later is released.
  scopeExit closeListenerLast([&server] { server.closeListener(); });

  // Manual reset: once signalled it stays so, and a connector that starts
  // while an old one still cleans up sees the signal and stops too.
  win::handle stopEvent(CreateEventW(nullptr, TRUE, FALSE, stopEventName));
  if (!stopEvent) return error::make("Falha ao iniciar o conector.");

  // Registers the remembered fonts again. They are unregistered on every
  // way out, before the stop event goes away, so the presence test reports
  // a connector until the session no longer holds our fonts. Requests that
  // outlive the shutdown's deadline share ownership of the service, which
  // owns the catalog, so they never reach freed memory; the catalog's lock
  // orders them with the close, after which they fail without registering
  // anything.
  static windowsFonts sessionFonts;
  auto opened = openCatalog(platform::joinPath(dir, catalogDirName), sessionFonts);
  if (!opened) return opened.error();
  std::shared_ptr<catalog> fonts = std::move(*opened);
  scopeExit closeCatalog([&fonts] { fonts->close(); });

  auto made = openService(fonts, dir,
                          {.approve = approvalPrompt,
                           .verify = [](const font& f) { return checkOtherProcess(f); },
                           .sessionActive = sessionInUse});
  if (!made) return made.error();
  std::shared_ptr<service> svc = std::move(*made);

  // The watcher also wakes for `quit`, so that when serving fails for
  // another reason it can be joined rather than left waiting on a handle
  // that is about to be closed.
  win::handle quit(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!quit) return error::make("Falha ao iniciar o conector.");
  std::thread watcher([&server, event = stopEvent.get(), quitEvent = quit.get()] {
    const HANDLE waitOn[] = {event, quitEvent};
    if (WaitForMultipleObjects(2, waitOn, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) return;
    server.shutdown(std::chrono::steady_clock::now() + shutdownGrace);
  });

  // Each connection's client is looked up once, and the gate is given the
  // verdict with every request: another user's browser gets 421.
  const error served = server.serve(http::perConnection<peerVerdict>{
      .lookUp = lookUpClients,
      .handle = [svc](http::responseWriter& w, const http::request& r,
                      const peerVerdict& client) { return svc->tryServeHTTP(w, r, client); }});
  const bool stopped = is(served, http::serverClosed());
  if (!stopped) SetEvent(quit.get());
  // Joining is the done signal: the shutdown has finished or timed out.
  watcher.join();
  if (!stopped) return served;
  return {};
}

}  // namespace velunara::app
