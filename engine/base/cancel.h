#pragma once
// Process-wide shutdown request. A termination signal sets it; long waits (readiness polling,
// downloads, waiting for a child) check it so that the engine can tear down promptly.
#include <atomic>
#include <chrono>
#include <string>

#include "base/error.h"

namespace cancel {

// True once a shutdown was requested, or the step the calling thread runs was called off.
bool requested();
// Sets the request and wakes every sleepFor. Not async-signal-safe: call it from a normal thread.
void request();
// Sleeps up to `duration`. Returns true when a shutdown was requested (before or during the sleep).
bool sleepFor(std::chrono::milliseconds duration);
// Binds the calling thread to `callOff` (nullptr: to none): once it is set, requested() is true in
// this thread alone, so one step that runs beside the others can be called off without shutting
// the process down. sleepFor does not see it. The flag must outlive the binding.
void bindThread(const std::atomic<bool>* callOff);
// The error of a step that stopped because a shutdown was requested: kind Cancelled, `what` as text.
inline Error error(std::string what) {
  return Error::cancelled(std::move(what));
}

}  // namespace cancel
