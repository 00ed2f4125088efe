#include "app/watch.h"

#include <type_traits>

namespace app::watch {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

int64_t unixNow(std::chrono::system_clock::time_point t) {
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

// The client is stopped (or gone) and starts again after the back-off's delay.
void planRestart(Machine& m, std::string reason, Now now, std::vector<Action>& actions) {
  if (m.relay == Relay::Up || m.relay == Relay::Starting) actions.push_back(Action::StopRelay);
  const auto attempt = m.backoff.nextAttempt(now.steady);
  m.relay = Relay::Planned;
  m.restartAt = now.steady + attempt.delay;
  m.refetch = attempt.refetchSettings;
  m.reason = std::move(reason);
  m.shown = conn::Reconnecting{m.reason, attempt.number, unixNow(now.wall + attempt.delay)};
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
  // The first reading of an interface is where its counters start.
  if (!previous) return;
  switch (judgePath({*previous, e.traffic, now.wall, now.steady - m.pathSince}, m.limits)) {
    case PathHealth::Fine:
      return;
    case PathHealth::NoHandshake:
      planRestart(m, "no handshake", now, actions);
      return;
    case PathHealth::HandshakeLost:
      planRestart(m, "handshake lost", now, actions);
      return;
  }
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
          if (m.relay == Relay::Planned && m.restartAt && now.steady >= *m.restartAt) {
            m.restartAt.reset();
            m.relay = Relay::Starting;
            if (m.refetch) actions.push_back(Action::Refetch);
            actions.push_back(Action::StartRelay);
          }
        } else if constexpr (std::is_same_v<E, event::RelayExited>) {
          // Only a client that carried the tunnel counts: one that dies while it gets ready is
          // reported as not ready, and one the loop stopped itself was planned for already.
          if (m.relay != Relay::Up) return;
          m.relay = Relay::Planned;  // gone by itself: nothing left to stop
          planRestart(m, "relay exited", now, actions);
        } else if constexpr (std::is_same_v<E, event::RelayReady>) {
          // A readiness that arrives after the machine moved on (the network went away) is stale.
          if (m.relay != Relay::Starting) return;
          m.relay = Relay::Up;
          m.pathSince = now.steady;
          m.lastTraffic.reset();
          m.backoff.noteStarted(now.steady);
          m.shown = conn::Connected{.since = unixNow(now.wall), .tunnel = m.tunnel};
        } else if constexpr (std::is_same_v<E, event::RelayNotReady>) {
          if (m.relay == Relay::Starting) planRestart(m, m.reason, now, actions);
        } else if constexpr (std::is_same_v<E, event::NetworkLost>) {
          // At once, even while a restarted client gets ready: its packets could go nowhere, and
          // a restart now would only climb the back-off.
          if (m.relay == Relay::Up || m.relay == Relay::Starting) actions.push_back(Action::StopRelay);
          m.relay = Relay::Stopped;
          m.restartAt.reset();
          m.backoff.reset();
          m.shown = conn::WaitingForNetwork{"no network"};
        } else if constexpr (std::is_same_v<E, event::NetworkChanged>) {
          // The failures so far were on the old path: the new one starts with the first delay.
          m.backoff.reset();
          planRestart(m, e.reason, now, actions);
        } else if constexpr (std::is_same_v<E, event::Traffic>) {
          onTraffic(m, e, now, actions);
        }
      },
      event);
  return {std::move(m), std::move(actions)};
}

}  // namespace app::watch
