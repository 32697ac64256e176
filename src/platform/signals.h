// Stopping a long-running process: SIGINT and SIGTERM are taken by one waiting thread
// instead of handlers, so the stop runs as ordinary code.
#pragma once

namespace quillmark::platform {

// Blocks the stop signals in the calling thread and every thread it starts afterwards.
void BlockStopSignals();
// Waits until a stop signal arrives (or RaiseStopSignal is called).
void WaitForStopSignal();
// Asks the waiting thread to stop, as a signal would.
void RaiseStopSignal();

}  // namespace quillmark::platform
