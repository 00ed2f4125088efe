#include "app/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "app/publish.h"
#include "base/cancel.h"
#include "base/fdio.h"
#include "base/log.h"
#include "base/process.h"

namespace app {
namespace {

struct Armed {
  std::string name;
  std::function<void()> fn;
};

std::mutex gMu;
std::vector<Armed> gArmed;

std::atomic<int> gSignal{0};

// Made before the watcher starts and never closed: the process ends without destructors.
fdio::WakePipe& terminationPipe() {
  static fdio::WakePipe pipe;
  return pipe;
}

// What the standard library may still throw, in whichever thread, ends the run as a fatal error
// does: one "[cli] error:" line and the armed clean-ups, never an abort that leaves them undone.
// A second thread that gets here meanwhile waits for the first to end the process.
[[noreturn]] void endOnUncaughtException() {
  static std::mutex once;
  once.lock();
  std::string what = "unexpected failure";
  if (auto thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  fatal(Error(what));
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  // SIGHUP: the terminal went away; SIGQUIT: Ctrl+\. Both would otherwise end the engine with
  // nothing undone.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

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
    // One step that throws must not keep the others from running.
    try {
      next.fn();
    } catch (const std::exception& e) {
      logf("[cli] error: {}: {}", next.name, e.what());
    } catch (...) {
      logf("[cli] error: {}: unexpected failure", next.name);
    }
  }
}

void fatal(const Error& err) {
  // A signal also reaches the children that share the engine's process group (Ctrl+C in a
  // terminal), which then fail in their own words: after a signal no failure is the run's own.
  shutdownIfSignalled();
  logf("[cli] error: {}", err.message());
  publish(conn::failedBy(err));
  runCleanups();
  exitProcess(1);
}

void exitProcess(int status) {
  ::_exit(status);
}

void catchTerminationSignals() {
  std::set_terminate(endOnUncaughtException);
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away must not kill the engine halfway through its teardown.
  signal(SIGPIPE, SIG_IGN);
  // Nothing here uses them; their default action would end the engine without its teardown.
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  terminationPipe();
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Only the first signal counts; later ones (a second Ctrl+C during the teardown) are dropped.
      int expected = 0;
      if (gSignal.compare_exchange_strong(expected, sig)) {
        cancel::request();
        terminationPipe().notify();
      }
    }
  }).detach();
}

int receivedSignal() {
  return gSignal.load();
}

int terminationFd() {
  return terminationPipe().fd();
}

void shutdownIfSignalled() {
  int sig = gSignal.load();
  if (sig == 0) return;
  logf("[cli] signal {} — shutting down", proc::signalName(sig));
  runCleanups();
  // Told once everything is undone: until then the run still holds what it changed.
  publish(conn::Idle{});
  exitProcess(0);
}

}  // namespace app
