#include "app/signals.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/cleanup.h"
#include "base/cancel.h"
#include "base/log.h"
#include "base/process.h"

namespace app {
namespace {

std::atomic<int> gSignal{0};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  // SIGHUP: the terminal went away; SIGQUIT: Ctrl+\. Both would otherwise end the engine with
  // nothing undone.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void catchTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away must not kill the engine halfway through its teardown.
  signal(SIGPIPE, SIG_IGN);
  // Nothing here uses them; their default action would end the engine without its teardown.
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Only the first signal counts; later ones (a second Ctrl+C during the teardown) are dropped.
      int expected = 0;
      if (gSignal.compare_exchange_strong(expected, sig)) cancel::request();
    }
  }).detach();
}

int receivedSignal() {
  return gSignal.load();
}

int waitForSignal() {
  while (!cancel::sleepFor(std::chrono::hours(1))) {
  }
  return gSignal.load();
}

void shutdownIfSignalled() {
  int sig = gSignal.load();
  if (sig == 0) return;
  logf("[cli] signal {} — shutting down", proc::signalName(sig));
  runCleanups();
  exitProcess(0);
}

}  // namespace app
