#pragma once
// When to start the relay client again after it failed. Each failure in a row waits longer
// (0 s, 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s for good), each delay spread by ±25% so that many
// clients cut off together do not come back in step; every third failure in a row also asks for
// fresh relay settings first, since settings that have gone stale are a likely cause. A client
// that has stayed up long enough ends the run of failures, and the next failure starts the table
// again. Attempts never run out. The class keeps no clock and does not sleep: the caller passes
// the times and does the waiting, which keeps it exact under test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace app {

struct BackoffPolicy {
  // Delay before the first, second, … attempt of a run of failures; `cap` after the table ends.
  std::vector<std::chrono::milliseconds> steps = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                  std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(8), std::chrono::seconds(16)};
  std::chrono::milliseconds cap = std::chrono::seconds(30);
  double jitter = 0.25;  // each delay is scaled by a factor in [1 - jitter, 1 + jitter)
  std::chrono::milliseconds resetAfterUp = std::chrono::seconds(60);
  int refetchEvery = 3;  // every n-th failure in a row asks for fresh settings; 0: never
};

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  // Uniform in [0, 1); values outside are clamped.
  using JitterSource = std::function<double()>;

  // The plan for the next start of the client.
  struct Attempt {
    int64_t number = 0;                  // 1 for the first attempt after a failure
    std::chrono::milliseconds delay{0};  // wait this long before it
    bool refetchSettings = false;        // fetch the relay settings again before it (online mode)
  };

  // Without a jitter source a generator seeded from the system's random device is used.
  explicit Backoff(BackoffPolicy policy = {}, JitterSource jitter = {});

  // The client is running (again) from `now` on.
  void noteStarted(Clock::time_point now);
  // The client is still running at `now`; once it has been up for `resetAfterUp` the run of
  // failures is over. Returns true when this call ended it.
  bool noteStillUp(Clock::time_point now);
  // The client failed at `now` (it exited, or was stopped because the tunnel went quiet).
  // Counts the failure, after first crediting the time it was up, and plans the next attempt.
  Attempt nextAttempt(Clock::time_point now);

  // Forgets the run of failures: what failed before (say, on another network) says nothing about
  // what comes next.
  void reset() {
    failures_ = 0;
    startedAt_.reset();
  }

  // Failures in the current run; 0 when the client is healthy or has never failed.
  int64_t failures() const { return failures_; }

 private:
  std::chrono::milliseconds baseDelay(int64_t failure) const;
  std::chrono::milliseconds spread(std::chrono::milliseconds base);

  BackoffPolicy policy_;
  JitterSource jitter_;
  int64_t failures_ = 0;
  std::optional<Clock::time_point> startedAt_;
};

}  // namespace app
