#include "app/health.h"

namespace app {

namespace {

// WireGuard answers received data it has nothing to send back for with one empty packet of this
// size ten seconds later, and nothing answers that: on an idle tunnel it is the one send that is
// never answered, and says nothing about the path.
constexpr uint64_t kKeepaliveBytes = 32;

// Counters that went down belong to a new interface: everything on them is new.
uint64_t growth(uint64_t before, uint64_t now) {
  return now - (before <= now ? before : 0);
}

}  // namespace

PathHealth judgePath(const PathSample& s, const HealthLimits& limits) {
  const bool sent = growth(s.previous.txBytes, s.current.txBytes) > kKeepaliveBytes;
  const bool received = growth(s.previous.rxBytes, s.current.rxBytes) > 0;
  if (!sent || received) return PathHealth::Fine;
  // A relay that has just (re)started gets its time for the first handshake.
  if (s.pathAge < limits.firstHandshakeLimit) return PathHealth::Fine;
  if (!s.current.latestHandshake) return PathHealth::NoHandshake;
  if (s.wallNow - *s.current.latestHandshake > limits.handshakeMaxAge) return PathHealth::HandshakeLost;
  return PathHealth::Fine;
}

}  // namespace app
