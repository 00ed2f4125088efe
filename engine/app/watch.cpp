#include "app/watch.h"

#include <type_traits>

namespace app::watch {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

int64_t unixNow(std::chrono::system_clock::time_point t) {
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

void stopRelay(Machine& m, std::vector<Action>& actions) {
  if (m.relay == Relay::Up || m.relay == Relay::Starting) actions.push_back(Action::StopRelay);
  m.readyBy.reset();
}

// The client is stopped (or gone) and the next pass starts after the back-off's delay.
void planRestart(Machine& m, Now now, std::vector<Action>& actions) {
  stopRelay(m, actions);
  const auto attempt = m.backoff.nextAttempt(now.steady);
  m.relay = Relay::Planned;
  m.restartAt = now.steady + attempt.delay;
  m.refetch = attempt.refetchSettings;
  m.shown = conn::Reconnecting{m.reason, attempt.number, unixNow(now.wall + attempt.delay)};
}

// The next path of the pass, without a wait: a blocked path says nothing about the others.
void startNextPath(Machine& m, Now now, std::vector<Action>& actions) {
  m.relay = Relay::Starting;
  m.restartAt.reset();
  actions.push_back(Action::StartRelay);
  m.shown = conn::Reconnecting{m.reason, m.backoff.failures() + 1, unixNow(now.wall)};
}

// The path started last failed: it is stopped and counted, then the pass goes on or, when it is
// over, the next one is planned.
void pathFailed(Machine& m, std::string why, bool pathsLeft, Now now, std::vector<Action>& actions) {
  stopRelay(m, actions);
  m.failure = std::move(why);
  actions.push_back(Action::PathFailed);
  if (pathsLeft) {
    startNextPath(m, now, actions);
  } else {
    m.relay = Relay::Planned;  // stopped above
    planRestart(m, now, actions);
  }
}

// The running path failed; the pass that begins counts it as tried, so any other path is left.
void runningPathFailed(Machine& m, std::string_view reason, Now now, std::vector<Action>& actions) {
  m.reason = std::string(reason);
  pathFailed(m, m.reason, m.path && m.path->links > 1, now, actions);
}

void onTraffic(Machine& m, const event::Traffic& e, Now now, std::vector<Action>& actions) {
  const auto previous = m.lastTraffic;
  // What went out unanswered adds up from the last reading that brought something in: one
  // keepalive of an idle tunnel is let pass, a second one (a persistent keepalive, a retry) is
  // not, however the readings fall between them.
  if (!previous || e.traffic.rxBytes != previous->rxBytes) m.lastTraffic = e.traffic;
  if (m.relay != Relay::Up) return;
  m.backoff.noteStillUp(now.steady);
  if (auto* shown = std::get_if<conn::Connected>(&m.shown)) {
    shown->rxBytes = e.traffic.rxBytes;
    shown->txBytes = e.traffic.txBytes;
    shown->handshakeAge.reset();
    if (e.traffic.latestHandshake) {
      shown->handshakeAge =
          std::max<int64_t>(0, duration_cast<seconds>(now.wall - *e.traffic.latestHandshake).count());
    }
  }
  const bool silent = m.silence.note(now.steady, e.traffic.rxBytes, e.traffic.txBytes);
  // Traffic through this path: bytes came in, or a handshake since it became ready (the tunnel's
  // clock counts whole seconds, so one in the second it became ready is through it).
  const bool carried =
      m.silence.heard() || (e.traffic.latestHandshake &&
                            *e.traffic.latestHandshake >= std::chrono::floor<seconds>(m.pathSinceWall));
  if (carried && !m.remembered) {
    m.remembered = true;
    actions.push_back(Action::RememberPath);
  }
  // Sending unanswered is seen within seconds, long before a handshake ages.
  if (silent) {
    runningPathFailed(m, kPathSilent, now, actions);
    return;
  }
  // The first reading of an interface is where its counters start.
  if (!previous) return;
  switch (judgePath({*previous, e.traffic, now.wall, now.steady - m.pathSince}, m.limits)) {
    case PathHealth::Fine:
      return;
    case PathHealth::NoHandshake:
      runningPathFailed(m, kNoHandshake, now, actions);
      return;
    case PathHealth::HandshakeLost:
      runningPathFailed(m, kHandshakeLost, now, actions);
      return;
  }
}

void onTick(Machine& m, Now now, std::vector<Action>& actions) {
  if (m.relay == Relay::Planned && m.restartAt && now.steady >= *m.restartAt) {
    m.restartAt.reset();
    m.relay = Relay::Starting;
    if (m.refetch) actions.push_back(Action::Refetch);
    actions.push_back(Action::StartRelay);
    return;
  }
  if (m.relay == Relay::Starting && m.readyBy && now.steady >= *m.readyBy) {
    pathFailed(m, "not ready within " + std::to_string(m.readyLimit.count()) + " s", !m.lastInPass, now,
               actions);
  }
}

void onReady(Machine& m, Now now) {
  m.relay = Relay::Up;
  m.readyBy.reset();
  m.pathSince = now.steady;
  m.pathSinceWall = now.wall;
  m.remembered = false;
  m.lastTraffic.reset();
  m.silence.reset();
  m.backoff.noteStarted(now.steady);
  m.shown = conn::Connected{.since = unixNow(now.wall), .tunnel = m.tunnel, .relay = m.path};
}

}  // namespace

Step next(Machine m, const Event& event, Now now) {
  std::vector<Action> actions;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Signal>) {
          m.shown = conn::Idle{};
          actions.push_back(Action::Exit);
        } else if constexpr (std::is_same_v<E, event::Tick>) {
          onTick(m, now, actions);
        } else if constexpr (std::is_same_v<E, event::RelayExited>) {
          // Only a client that carried the tunnel counts: one that dies while it gets ready is
          // reported as not ready, and one the loop stopped itself was planned for already.
          if (m.relay != Relay::Up) return;
          m.relay = Relay::Planned;  // gone by itself: nothing left to stop
          runningPathFailed(m, kRelayExited, now, actions);
        } else if constexpr (std::is_same_v<E, event::RelayStarted>) {
          if (m.relay != Relay::Starting) return;
          m.path.reset();
          if (e.path.links > 0) m.path = e.path;
          m.lastInPass = e.lastInPass;
          m.readyBy = now.steady + m.readyLimit;
        } else if constexpr (std::is_same_v<E, event::RelayReady>) {
          // A readiness that arrives after the machine moved on (the network went away) is stale.
          if (m.relay == Relay::Starting) onReady(m, now);
        } else if constexpr (std::is_same_v<E, event::RelayNotReady>) {
          if (m.relay == Relay::Starting) pathFailed(m, e.why, !m.lastInPass, now, actions);
        } else if constexpr (std::is_same_v<E, event::NetworkLost>) {
          // At once, even while a restarted client gets ready: its packets could go nowhere, and
          // a restart now would only climb the back-off.
          stopRelay(m, actions);
          m.relay = Relay::Stopped;
          m.restartAt.reset();
          m.backoff.reset();
          m.shown = conn::WaitingForNetwork{"no network"};
        } else if constexpr (std::is_same_v<E, event::NetworkChanged>) {
          // No path is at fault: a new pass on the new network, the path that worked there first,
          // and the failures so far were on the old network: the back-off from its first step.
          stopRelay(m, actions);
          m.relay = Relay::Planned;
          actions.push_back(Action::UseNetwork);
          m.backoff.reset();
          m.reason = e.reason;
          planRestart(m, now, actions);
        } else if constexpr (std::is_same_v<E, event::Traffic>) {
          onTraffic(m, e, now, actions);
        } else if constexpr (std::is_same_v<E, event::TunnelUp>) {
          // A new interface, a new first handshake: judged as after the first connection.
          m.tunnel = e.tunnel;
          m.lastTraffic.reset();
          m.silence.reset();
          m.pathSince = now.steady;
          if (auto* shown = std::get_if<conn::Connected>(&m.shown)) {
            shown->tunnel = e.tunnel;
            shown->since = unixNow(now.wall);  // the connection was made again
          }
        }
      },
      event);
  return {std::move(m), std::move(actions)};
}

}  // namespace app::watch
