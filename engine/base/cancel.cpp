/*
 * Keeps one process-wide stop flag, with a condition variable to wake sleepers, and a per-thread
 * pointer to a second flag that requested() also reads.
 */
#include "base/cancel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace cancel {
namespace {

std::atomic<bool> gRequested{false};
std::mutex gMu;
std::condition_variable gCv;
thread_local const std::atomic<bool>* tCallOff = nullptr;

}  // namespace

bool requested() {
  return gRequested.load() || (tCallOff && tCallOff->load());
}

void bindThread(const std::atomic<bool>* callOff) {
  tCallOff = callOff;
}

void request() {
  {
    // Without the lock, a sleeper between its check and its wait would miss the wakeup.
    std::lock_guard lock(gMu);
    gRequested = true;
  }
  gCv.notify_all();
}

bool sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(gMu);
  return gCv.wait_for(lock, duration, [] { return gRequested.load(); });
}

}  // namespace cancel
