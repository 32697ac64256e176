/*
 * Holds Run's thread on a stop signal between the App's Startup and Shutdown; Quit raises that
 * signal itself.
 */
#include "shell/headless.h"

#include <csignal>

#include "platform/signals.h"

namespace quillmark::shell {

HeadlessShell::HeadlessShell() { platform::CatchStopSignals(); }

int HeadlessShell::Run(app::Lifecycle& app) {
  app.Startup(*this);
  platform::WaitForStopSignal();
  app.Shutdown(*this);
  return 0;
}

void HeadlessShell::Quit() { platform::RaiseStopSignal(); }

}  // namespace quillmark::shell
