#include "app/cleanup.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "app/signals.h"
#include "base/log.h"

namespace app {
namespace {

struct Armed {
  std::string name;
  std::function<void()> fn;
};

std::mutex gMu;
std::vector<Armed> gArmed;

}  // namespace

void armCleanup(std::string name, std::function<void()> fn) {
  std::lock_guard lock(gMu);
  gArmed.push_back({std::move(name), std::move(fn)});
}

void runCleanups() {
  for (;;) {
    Armed next;
    {
      std::lock_guard lock(gMu);
      if (gArmed.empty()) return;
      next = std::move(gArmed.back());
      gArmed.pop_back();
    }
    next.fn();
  }
}

void fatal(const Error& err) {
  // A phase cut short by SIGINT/SIGTERM fails with a cancellation error: that is a shutdown, not a
  // failure of the run.
  shutdownIfSignalled();
  logf("[cli] error: {}", err.message());
  runCleanups();
  exitProcess(1);
}

void exitProcess(int status) { ::_exit(status); }

}  // namespace app
