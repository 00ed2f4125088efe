/*
 * Reads a clock that stops during sleep and one that runs on, and works out the time slept from
 * how much further the second moved between two readings.
 */
#include "base/clocks.h"

#include <time.h>

#if defined(__APPLE__)
#include <mach/mach_time.h>
#endif

namespace clocks {

#if defined(__APPLE__)
Reading now() {
  // Both mach clocks count in the same ticks; the timebase turns them into nanoseconds.
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b{};
    mach_timebase_info(&b);
    return b;
  }();
  auto ns = [](uint64_t ticks) {
    // The product of ticks and numerator can exceed 64 bits, so it is formed in 128 before the
    // division.
    return std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<__uint128_t>(ticks) * base.numer / base.denom));
  };
  const uint64_t awake = mach_absolute_time();
  const uint64_t total = mach_continuous_time();
  return Reading{ns(awake), ns(total)};
}
#else
Reading now() {
  auto read = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto awake = read(CLOCK_MONOTONIC);
  const auto total = read(CLOCK_BOOTTIME);
  return Reading{awake, total};
}
#endif

std::optional<Wake> WakeDetector::check(const Reading& r) {
  std::optional<Reading> prev = last_;
  // Stored before the early returns, so the same sleep is not reported twice.
  last_ = r;
  if (!prev) return std::nullopt;
  // With 320 s since boot against 5 s awake, slept is 315 s and the relay restarts; 20 s against 5
  // s gives 15 s, a wake without a restart.
  const auto slept = (r.sinceBoot - prev->sinceBoot) - (r.awake - prev->awake);
  if (slept < kMinSleep) return std::nullopt;
  return Wake{slept, slept >= kLongSleep};
}

}  // namespace clocks
