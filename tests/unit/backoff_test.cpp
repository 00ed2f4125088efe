#include "app/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using TimePoint = Backoff::Clock::time_point;

const TimePoint t0{};

Backoff::JitterSource fixed(double u) {
  return [u] { return u; };
}

TEST(Backoff, DelaysFollowTheTableThenStayAtTheCapAndEveryThirdRefetches) {
  Backoff b({}, fixed(0.5));  // 0.5 is the middle of the spread: the table's own values
  struct Want {
    ms delay;
    bool refetch;
  };
  const Want want[] = {{0s, false},  {1s, false},  {2s, true},  {4s, false},  {8s, false},  {16s, true},
                       {30s, false}, {30s, false}, {30s, true}, {30s, false}, {30s, false}, {30s, true}};
  TimePoint now = t0;
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    auto a = b.nextAttempt(now);
    EXPECT_EQ(a.number, static_cast<int64_t>(i + 1));
    EXPECT_EQ(a.delay, want[i].delay);
    EXPECT_EQ(a.refetchSettings, want[i].refetch);
    EXPECT_EQ(b.failures(), a.number);
    // The attempt starts after its delay and fails again too soon to count as up.
    now += a.delay;
    b.noteStarted(now);
    now += 59s;
  }
}

TEST(Backoff, JitterStaysWithinAQuarterEitherWay) {
  struct Case {
    double u;
    int failure;  // which failure in a row
    ms want;
  };
  const Case cases[] = {
      {0.0, 2, 750ms},
      {0.5, 2, 1000ms},
      {1.0, 2, 1250ms},  // the 1 s step
      {0.0, 7, 22500ms},
      {1.0, 7, 37500ms},  // the cap is spread too
      {0.0, 1, 0ms},
      {1.0, 1, 0ms},  // nothing stays nothing
      {-3.0, 4, 3000ms},
      {7.0, 4, 5000ms},  // a source out of range is clamped
      {std::numeric_limits<double>::quiet_NaN(), 4, 4000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("u=" + std::to_string(c.u) + " failure " + std::to_string(c.failure));
    Backoff b({}, fixed(c.u));
    Backoff::Attempt a;
    for (int i = 0; i < c.failure; ++i) a = b.nextAttempt(t0);
    EXPECT_EQ(a.delay, c.want);
  }

  // The built-in source really spreads: many delays at the cap, all inside the bounds, not alike.
  Backoff b;
  for (int i = 0; i < 6; ++i) b.nextAttempt(t0);
  ms low = ms::max(), high = ms::min();
  for (int i = 0; i < 500; ++i) {
    auto d = b.nextAttempt(t0).delay;
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_GE(low, 22500ms);
  EXPECT_LE(high, 37500ms);
  EXPECT_GT(high - low, 10s) << "500 draws should cover most of the 15 s range";
}

TEST(Backoff, StayingUpLongEnoughStartsTheTableAgain) {
  struct Case {
    const char* name;
    std::chrono::seconds upFor;  // how long the client ran before it failed again
    bool checkWhileUp;           // the caller also reports the client as still up at that moment
    int64_t wantNumber;          // number of the attempt planned after that failure
  };
  const Case cases[] = {
      {"59 s up continues the run", 59s, false, 4},    {"60 s up ends the run", 60s, false, 1},
      {"an hour up ends the run", 3600s, false, 1},    {"59 s reported up continues the run", 59s, true, 4},
      {"60 s reported up ends the run", 60s, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b({}, fixed(0.5));
    TimePoint now = t0;
    for (int i = 0; i < 3; ++i) b.nextAttempt(now += 1s);
    b.noteStarted(now);
    now += c.upFor;
    if (c.checkWhileUp) {
      EXPECT_EQ(b.noteStillUp(now), c.upFor >= 60s);
    }
    auto a = b.nextAttempt(now);
    EXPECT_EQ(a.number, c.wantNumber);
    EXPECT_EQ(a.delay, c.wantNumber == 1 ? 0s : 4s);
  }
}

// A network change forgets the failures: three relay deaths on the old path must not make the
// first start on the new one wait for the fourth step.
TEST(Backoff, ResetStartsTheTableAgainWhereverItStood) {
  for (int failures : {0, 1, 3, 9}) {
    SCOPED_TRACE(failures);
    Backoff b({}, fixed(0.5));
    TimePoint now = t0;
    for (int i = 0; i < failures; ++i) b.nextAttempt(now += 1s);
    b.noteStarted(now);
    b.reset();
    EXPECT_EQ(b.failures(), 0);
    auto a = b.nextAttempt(now += 1s);
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(a.delay, 0s);
    EXPECT_FALSE(a.refetchSettings);
  }
}

TEST(Backoff, OnlyTimeTheClientRanCountsAsUp) {
  Backoff b({}, fixed(0.5));
  // Starts that fail before the client runs are never credited, however long the waits.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(b.nextAttempt(t0 + std::chrono::hours(i)).number, i);

  // Uptime is credited once per start: a second report changes nothing, and after a reset the
  // time since the last start no longer counts towards the next run.
  b.noteStarted(t0);
  EXPECT_TRUE(b.noteStillUp(t0 + 60s));
  EXPECT_FALSE(b.noteStillUp(t0 + 120s));
  EXPECT_EQ(b.failures(), 0);
  EXPECT_EQ(b.nextAttempt(t0 + 121s).number, 1);
  EXPECT_EQ(b.nextAttempt(t0 + 500s).number, 2);
  EXPECT_EQ(b.nextAttempt(t0 + 501s).number, 3);
  EXPECT_EQ(b.nextAttempt(t0 + 502s).number, 4);

  // A healthy client that was never failing reports no ended run.
  Backoff fresh({}, fixed(0.5));
  fresh.noteStarted(t0);
  EXPECT_FALSE(fresh.noteStillUp(t0 + 90s));
}

TEST(Backoff, PolicyValuesAreHonoured) {
  BackoffPolicy p;
  p.steps = {10ms, 20ms};
  p.cap = 50ms;
  p.jitter = 0;
  p.resetAfterUp = 200ms;
  p.refetchEvery = 2;
  Backoff b(p, fixed(0.0));
  const ms want[] = {10ms, 20ms, 50ms, 50ms};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto a = b.nextAttempt(t0);
    EXPECT_EQ(a.delay, want[i]);
    EXPECT_EQ(a.refetchSettings, (i + 1) % 2 == 0);
  }
  b.noteStarted(t0);
  EXPECT_FALSE(b.noteStillUp(t0 + 199ms));
  EXPECT_TRUE(b.noteStillUp(t0 + 200ms));

  p.refetchEvery = 0;  // never
  Backoff never(p, fixed(0.0));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(never.nextAttempt(t0).refetchSettings);
}

}  // namespace
}  // namespace app
