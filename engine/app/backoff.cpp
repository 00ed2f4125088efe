#include "app/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace app {
namespace {

Backoff::JitterSource seededSource() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

Backoff::Backoff(BackoffPolicy policy, JitterSource jitter)
    : policy_(std::move(policy)), jitter_(jitter ? std::move(jitter) : seededSource()) {}

void Backoff::noteStarted(Clock::time_point now) {
  startedAt_ = now;
}

bool Backoff::noteStillUp(Clock::time_point now) {
  if (!startedAt_ || now - *startedAt_ < policy_.resetAfterUp) return false;
  // Uptime is credited once: later calls of the same run change nothing.
  startedAt_.reset();
  bool ended = failures_ > 0;
  failures_ = 0;
  return ended;
}

Backoff::Attempt Backoff::nextAttempt(Clock::time_point now) {
  noteStillUp(now);
  startedAt_.reset();
  ++failures_;
  Attempt a;
  a.number = failures_;
  a.delay = spread(baseDelay(failures_));
  a.refetchSettings = policy_.refetchEvery > 0 && failures_ % policy_.refetchEvery == 0;
  return a;
}

std::chrono::milliseconds Backoff::baseDelay(int64_t failure) const {
  auto index = static_cast<uint64_t>(failure - 1);
  return index < policy_.steps.size() ? policy_.steps[index] : policy_.cap;
}

std::chrono::milliseconds Backoff::spread(std::chrono::milliseconds base) {
  double u = jitter_();
  u = std::isnan(u) ? 0.5 : std::clamp(u, 0.0, 1.0);  // a broken source must not break the delay
  double factor = 1.0 + policy_.jitter * (2.0 * u - 1.0);
  // Rounded by hand (a delay is never negative): llround was the engine's only use of libm, a
  // shared library loaded and relocated at every start for it.
  const double ms = std::max(0.0, static_cast<double>(base.count()) * factor);
  return std::chrono::milliseconds(static_cast<int64_t>(ms + 0.5));
}

}  // namespace app
