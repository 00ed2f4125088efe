#pragma once
// The clean-ups a run has armed so far, and the fatal-error path that runs them.
#include <functional>
#include <string>

#include "base/error.h"

namespace app {

// Arms a clean-up. Clean-ups run once, most recently armed first.
void armCleanup(std::string name, std::function<void()> fn);

// Runs every armed clean-up, most recent first, and disarms them. Safe to call more than once.
void runCleanups();

// Logs "[cli] error: <message>", runs the armed clean-ups and ends the process with status 1.
[[noreturn]] void fatal(const Error& err);

// Ends the process at once with `status` (no static destructors: background threads may still run).
[[noreturn]] void exitProcess(int status);

}  // namespace app
