#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run cleanly at any phase; SIGUSR1 and SIGUSR2 are
// ignored. The four are blocked in every thread and taken by one watcher thread, which only records the first
// one and raises the shutdown request; the main thread notices it at its next check (every long wait watches
// the request) and tears down.
#include <string>

namespace app {

// Blocks the four signals and starts the watcher. Call before any other thread exists.
void catchTerminationSignals();

// The first signal received, or 0.
int receivedSignal();

// Blocks until a signal has been received; returns it.
int waitForSignal();

// If a signal has been received: logs "[cli] signal … — shutting down", runs the armed clean-ups
// and ends the process with status 0. Otherwise returns.
void shutdownIfSignalled();

}  // namespace app
