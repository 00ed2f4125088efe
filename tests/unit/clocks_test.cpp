#include "base/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clocks::Reading;

// Each case is a series of readings, 5 s apart on the awake clock, with the seconds the machine
// slept before each; `want` is what each check answers: -1 nothing, else the sleep it reports.
TEST(WakeDetector, Table) {
  struct {
    const char* what;
    std::vector<int> sleptBefore;
    std::vector<int> want;
    std::vector<bool> restart;  // for the readings that report a wake
  } cases[] = {
      {"awake all along", {0, 0, 0}, {-1, -1, -1}, {}},
      {"the first reading only primes", {600}, {-1}, {}},
      {"a short nap is noise", {0, 14, 0}, {-1, -1, -1}, {}},
      {"15 s is a wake", {0, 15}, {-1, 15}, {false}},
      {"just short of a long sleep", {0, 299}, {-1, 299}, {false}},
      {"300 s restarts the relay", {0, 300}, {-1, 300}, {true}},
      {"each wake counts once", {0, 3600, 0, 20}, {-1, 3600, -1, 20}, {true, false}},
  };
  for (const auto& c : cases) {
    clocks::WakeDetector d;
    Reading r{.awake = 1000s, .sinceBoot = 5000s};
    size_t wakes = 0;
    for (size_t i = 0; i < c.sleptBefore.size(); ++i) {
      r.awake += 5s;
      r.sinceBoot += 5s + std::chrono::seconds(c.sleptBefore[i]);
      auto wake = d.check(r);
      const std::string where = std::string(c.what) + ", reading " + std::to_string(i);
      if (c.want[i] < 0) {
        EXPECT_FALSE(wake.has_value()) << where;
        continue;
      }
      ASSERT_TRUE(wake.has_value()) << where;
      EXPECT_EQ(wake->slept, std::chrono::seconds(c.want[i])) << where;
      ASSERT_LT(wakes, c.restart.size()) << where;
      EXPECT_EQ(wake->restartRelay, c.restart[wakes++]) << where;
    }
    EXPECT_EQ(wakes, c.restart.size()) << c.what;
  }
}

// Clocks that step backwards (a reading taken out of order) are no sleep.
TEST(WakeDetector, BackwardsIsNoWake) {
  clocks::WakeDetector d;
  EXPECT_FALSE(d.check({.awake = 100s, .sinceBoot = 200s}));
  EXPECT_FALSE(d.check({.awake = 160s, .sinceBoot = 180s}));
  EXPECT_FALSE(d.check({.awake = 170s, .sinceBoot = 190s}));
}

// The real clocks: the one that counts sleep never trails the one that does not, and both move on
// together while the machine stays awake.
TEST(Clocks, RealReadingsKeepPace) {
  const Reading a = clocks::now();
  std::this_thread::sleep_for(50ms);
  const Reading b = clocks::now();
  EXPECT_GE(a.sinceBoot, a.awake);
  EXPECT_GE(b.awake - a.awake, 50ms);
  EXPECT_LT(b.awake - a.awake, 5s);
  const auto drift = (b.sinceBoot - a.sinceBoot) - (b.awake - a.awake);
  EXPECT_LT(drift < 0ns ? -drift : drift, 10ms);
  clocks::WakeDetector d;
  d.check(a);
  EXPECT_FALSE(d.check(b));
}

}  // namespace
