#include "app/health.h"

namespace app {

PathHealth judgePath(const PathSample& s, const HealthLimits& limits) {
  // Counters that went down belong to a new interface: everything on them is new.
  auto grew = [](uint64_t before, uint64_t now) { return now > (before <= now ? before : 0); };
  const bool sent = grew(s.previous.txBytes, s.current.txBytes);
  const bool received = grew(s.previous.rxBytes, s.current.rxBytes);
  if (!sent || received) return PathHealth::Fine;
  // A relay that has just (re)started gets its time for the first handshake.
  if (s.pathAge < limits.firstHandshakeLimit) return PathHealth::Fine;
  if (!s.current.latestHandshake) return PathHealth::NoHandshake;
  if (s.wallNow - *s.current.latestHandshake > limits.handshakeMaxAge) return PathHealth::HandshakeLost;
  return PathHealth::Fine;
}

}  // namespace app
