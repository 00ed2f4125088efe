#pragma once
// How a run ends, in one place: the clean-ups armed so far, the termination signals, the fatal-error
// path. A run ends in one of three ways, and each runs the armed clean-ups, most recent first:
//   - a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT): "[cli] signal … — shutting down", status 0;
//   - a fatal error: "[cli] error: …", status 1; an error of kind Cancelled is the trace of a
//     signal in a step that was waiting, and ends the run as that signal does;
//   - never otherwise: once connected, the run waits in its event loop until one of the above.
// The four signals are blocked in every thread and taken by one watcher thread, which records the
// first one, raises the shutdown request (so every long wait returns a Cancelled error) and makes
// terminationFd() readable for whoever polls. SIGUSR1, SIGUSR2 and SIGPIPE are ignored.
#include <functional>
#include <string>

#include "base/error.h"

namespace app {

// Arms a clean-up. Clean-ups run once, most recently armed first.
void armCleanup(std::string name, std::function<void()> fn);

// Runs every armed clean-up, most recent first, and disarms them. Safe to call more than once. A
// clean-up that throws is logged as an error and the rest still run.
void runCleanups();

// A Cancelled error (or any error once a signal came) ends the run as the signal does. Otherwise:
// logs "[cli] error: <message>", runs the armed clean-ups and ends the process with status 1.
[[noreturn]] void fatal(const Error& err);

// Ends the process at once with `status` (no static destructors: background threads may still run).
[[noreturn]] void exitProcess(int status);

// Blocks the four signals and starts the watcher. Call before any other thread exists. From then on
// an exception that nothing catches, in any thread, ends the run as fatal() does.
void catchTerminationSignals();

// The first signal received, or 0.
int receivedSignal();

// Readable from the moment a signal has been received (and from then on, for good).
int terminationFd();

// If a signal has been received: logs "[cli] signal … — shutting down", runs the armed clean-ups
// and ends the process with status 0. Otherwise returns.
void shutdownIfSignalled();

}  // namespace app
