#pragma once
// Noticing that the machine slept. The engine's ordinary clock stops while the machine sleeps, and
// a second clock keeps counting (CLOCK_MONOTONIC and CLOCK_BOOTTIME on Linux, mach_absolute_time
// and mach_continuous_time on macOS); read together now and then, the two drift apart by exactly
// the time spent asleep. A machine that woke may sit on another network, and after a long sleep the
// relay's sessions have long expired on the far side.
#include <chrono>
#include <optional>

namespace clocks {

// Both clocks read at (nearly) the same instant.
struct Reading {
  std::chrono::nanoseconds awake{};      // stops during sleep
  std::chrono::nanoseconds sinceBoot{};  // counts sleep too
};
Reading now();

struct Wake {
  std::chrono::nanoseconds slept{};
  bool restartRelay = false;  // asleep so long that the relay's sessions cannot have survived
};

// Fed a reading every few seconds, says when the machine has slept since the previous one. The
// caller passes the readings, so the rules can be checked without sleeping.
class WakeDetector {
 public:
  static constexpr std::chrono::seconds kMinSleep{15};    // shorter gaps are scheduling noise
  static constexpr std::chrono::seconds kLongSleep{300};  // from here the relay client starts over

  // Nullopt on the first reading and whenever the clocks kept pace.
  std::optional<Wake> check(const Reading& r);

 private:
  std::optional<Reading> last_;
};

}  // namespace clocks
