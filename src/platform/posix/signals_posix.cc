#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace quillmark::platform {

namespace {

// The handler's only work: one byte into a pipe that WaitForStopSignal reads.
int stop_pipe[2] = {-1, -1};

void OnStop(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(stop_pipe[1], &byte, 1);  // a full pipe already holds a stop
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC) == 0) {
    fcntl(stop_pipe[1], F_SETFL, fcntl(stop_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  struct sigaction action = {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe is an error value, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStopSignal() {
  char byte;
  while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void RaiseStopSignal() { kill(getpid(), SIGTERM); }

}  // namespace quillmark::platform
