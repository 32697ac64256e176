// Stopping a long-running process: SIGINT and SIGTERM only note that a stop was asked
// for, and one waiting thread runs the stop as ordinary code. Any thread may receive
// them, also those that libraries start before main.
#pragma once

namespace quillmark::platform {

// Takes over the stop signals for the whole process (and ignores SIGPIPE). Call once,
// before WaitForStopSignal.
void CatchStopSignals();
// Waits until a stop signal arrives (or RaiseStopSignal is called).
void WaitForStopSignal();
// Asks the waiting thread to stop, as a signal would.
void RaiseStopSignal();

}  // namespace quillmark::platform
