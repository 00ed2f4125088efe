#pragma once
// Whether the path through the relay is dead, judged from the tunnel's traffic rather than from
// the age of its handshake alone. WireGuard makes a handshake only while it has something to send
// (or a keepalive is set, which most key configurations lack), so an idle tunnel's handshake grows
// old however well the path works. The sign of a dead path is traffic that gets no answer: bytes
// went out since the last reading and none came back, while the newest handshake is older than
// its limit or there never was one. An idle tunnel, nothing sent, is never dead. Pure: the caller
// reads the counters and the clocks.
#include <chrono>

#include "wireguard/handshake.h"

namespace app {

struct HealthLimits {
  std::chrono::seconds firstHandshakeLimit{15};  // a (re)started relay must carry a handshake by then
  std::chrono::seconds handshakeMaxAge{150};     // an older one, with traffic unanswered, is a dead path
};

enum class PathHealth {
  Fine,          // traffic came back, or nothing was sent, or it is too early to tell
  NoHandshake,   // sent, nothing back, and no handshake since the relay started
  HandshakeLost  // sent, nothing back, and the newest handshake is older than its limit
};

struct PathSample {
  wireguard::Traffic previous;  // the reading before (the same interface's counters)
  wireguard::Traffic current;
  std::chrono::system_clock::time_point wallNow;  // handshake times are wall-clock times
  std::chrono::steady_clock::duration pathAge;    // since the running relay client carries the tunnel
};

PathHealth judgePath(const PathSample& sample, const HealthLimits& limits);

}  // namespace app
