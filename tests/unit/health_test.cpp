#include "app/health.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using wireguard::Traffic;

const system_clock::time_point kNow = system_clock::time_point(1'700'000'000s);

TEST(PathHealth, OnlyTrafficWithoutAnswerPastTheLimitsIsADeadPath) {
  const HealthLimits limits{.firstHandshakeLimit = 15s, .handshakeMaxAge = 150s};
  const auto old = kNow - 151s;
  const auto fresh = kNow - 20s;
  struct Case {
    const char* name;
    Traffic previous, current;
    std::chrono::seconds pathAge;
    PathHealth want;
  };
  const Case cases[] = {
      // An idle tunnel without keepalive: no handshake for hours, nothing moves. Never dead.
      {"idle, handshake hours old", {old - 3h, 100, 200}, {old - 3h, 100, 200}, 1800s, PathHealth::Fine},
      {"idle, never a handshake", {}, {}, 1800s, PathHealth::Fine},
      // Sending and hearing back, whatever the handshake says.
      {"answered, old handshake", {old, 100, 200}, {old, 101, 300}, 600s, PathHealth::Fine},
      {"only received", {old, 100, 200}, {old, 150, 200}, 600s, PathHealth::Fine},
      // Sending into silence.
      {"unanswered, old handshake", {old, 100, 200}, {old, 100, 348}, 600s, PathHealth::HandshakeLost},
      {"unanswered, never a handshake",
       {std::nullopt, 0, 148},
       {std::nullopt, 0, 296},
       16s,
       PathHealth::NoHandshake},
      {"unanswered, fresh handshake: too early to tell",
       {fresh, 100, 200},
       {fresh, 100, 348},
       600s,
       PathHealth::Fine},
      {"unanswered, at the age limit exactly",
       {kNow - 150s, 1, 2},
       {kNow - 150s, 1, 3},
       600s,
       PathHealth::Fine},
      // A relay that has just (re)started gets its time for the first handshake.
      {"unanswered, relay just restarted", {old, 100, 200}, {old, 100, 348}, 14s, PathHealth::Fine},
      {"unanswered, never, relay just started", {}, {std::nullopt, 0, 148}, 10s, PathHealth::Fine},
      // Counters of a tunnel brought up again start from zero: what they hold is new.
      {"new interface, sent into silence",
       {old, 5000, 9000},
       {std::nullopt, 0, 148},
       20s,
       PathHealth::NoHandshake},
      {"new interface, answered", {old, 5000, 9000}, {fresh, 92, 148}, 20s, PathHealth::Fine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgePath({c.previous, c.current, kNow, c.pathAge}, limits), c.want);
  }
}

}  // namespace
}  // namespace app
