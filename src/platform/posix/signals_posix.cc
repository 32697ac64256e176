#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace quillmark::platform {

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed pipe is an error value, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStopSignal() {
  sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void RaiseStopSignal() { kill(getpid(), SIGTERM); }

}  // namespace quillmark::platform
