#include "app/connected.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/backoff.h"
#include "app/follow.h"
#include "app/health.h"
#include "app/publish.h"
#include "app/shutdown.h"
#include "app/watch.h"
#include "base/log.h"
#include "base/resident.h"
#include "base/settings.h"
#include "httpc/httpc.h"
#include "runstate/runstate.h"
#include "wireguard/handshake.h"
#include "wireguard/tunnel.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A wg that does not answer in this time is killed: the loop must not stall behind it.
constexpr auto kReadTimeout = std::chrono::seconds(5);

int64_t wholeSeconds(Clock::duration d) {
  return duration_cast<milliseconds>(d).count() / 1000;
}

int64_t roundedSeconds(milliseconds d) {
  return (d.count() + 500) / 1000;
}

class Watch {
 public:
  Watch(const Connection& c, const WatchSettings& s)
      : c_(c),
        s_(s),
        iface_(c.tunnel.empty() ? "" : wireguard::InterfaceName(c.tunnel)),
        handedOver_(c.network.handOver(iface_)),
        follow_(std::move(handedOver_.follower)) {
    const auto now = Clock::now();
    connectedAt_ = now;
    connectedWall_ = std::chrono::system_clock::now();
    m_.limits = HealthLimits{s_.firstHandshakeLimit, s_.handshakeMaxAge};
    m_.tunnel = iface_;
    m_.shown = conn::Connected{.since = duration_cast<seconds>(connectedWall_.time_since_epoch()).count(),
                               .tunnel = iface_};
    publish(m_.shown);
    relayUpSince(now);
    tunnelBackoff_.noteStarted(now);
    onNetwork(handedOver_.pending);
  }

  [[noreturn]] void run() {
    for (;;) {
      if (receivedSignal() != 0) feed(watch::event::Signal{});
      const auto now = Clock::now();
      if (follow_.due(now)) {
        onNetwork(follow_.runDue(now));
      } else if (m_.restartAt && now >= *m_.restartAt) {
        feed(watch::event::Tick{});
      } else if (cycleAt_ && now >= *cycleAt_ && relayUp()) {
        cycleTunnel();
      } else if (now >= nextCheck_) {
        check(now);
      } else {
        waitForEvent(nextDeadline() - now);
      }
    }
  }

 private:
  Clock::time_point nextDeadline() const {
    auto next = std::min(nextCheck_, follow_.nextDeadline());
    if (m_.restartAt) next = std::min(next, *m_.restartAt);
    if (cycleAt_ && relayUp()) next = std::min(next, *cycleAt_);
    return next;
  }

  // Sleeps until `timeout` has passed or a descriptor has something to say. Without a route
  // monitor its entry is -1, which poll passes over.
  void waitForEvent(Clock::duration timeout) {
    // Rounded up, so that a deadline a fraction of a millisecond away is not polled for in a spin.
    const auto ms = duration_cast<milliseconds>(timeout + milliseconds(1)).count();
    pollfd fds[] = {{terminationFd(), POLLIN, 0}, {c_.relayExit.fd(), POLLIN, 0}, {follow_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000)));
    if (n <= 0) return;  // a timeout, or EINTR: the caller looks at the clock again
    if (fds[0].revents != 0) feed(watch::event::Signal{});
    if (fds[1].revents != 0) {
      c_.relayExit.drain();
      onRelayExit();
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) follow_.onReadable(Clock::now());
  }

  bool relayUp() const { return m_.relay == watch::Relay::Up; }

  // The decisions are watch::next's; here they are carried out and told in the log.
  void feed(const watch::Event& event) {
    const watch::Now now{Clock::now(), std::chrono::system_clock::now()};
    const auto before = m_.relay;
    const auto plannedBefore = m_.restartAt;
    const auto previous = m_.lastTraffic;
    auto step = watch::next(std::move(m_), event, now);
    m_ = std::move(step.machine);
    // Idle is published by the shutdown, once the run has undone what it changed. A traffic
    // reading refreshes the connected details, so each check publishes them.
    if (!std::holds_alternative<conn::Idle>(m_.shown)) publish(m_.shown);
    tell(event, before, plannedBefore != m_.restartAt, previous, now);
    for (auto action : step.actions) act(action);
  }

  void tell(const watch::Event& event, watch::Relay before, bool newPlan,
            const std::optional<wireguard::Traffic>& previous, const watch::Now& now) {
    if (before == watch::Relay::Starting && m_.relay == watch::Relay::Up) {
      logf("[cli] relay ready again");
      nextCheck_ = std::min(now.steady + s_.checkInterval, m_.pathSince + s_.firstHandshakeLimit);
    }
    const auto* restarting = std::get_if<conn::Reconnecting>(&m_.shown);
    if (!restarting || !newPlan || !m_.restartAt) return;
    if (const auto* reading = std::get_if<watch::event::Traffic>(&event); reading && previous) {
      const auto& t = reading->traffic;
      const auto sent = t.txBytes - std::min(previous->txBytes, t.txBytes);
      if (!t.latestHandshake) {
        logf("[cli] tunnel: no handshake {} s after connecting ({} bytes sent, none received)",
             wholeSeconds(now.steady - connectedAt_), sent);
      } else {
        logf("[cli] tunnel: handshake lost (last one {} s ago, {} bytes sent since, none received)",
             duration_cast<seconds>(now.wall - *t.latestHandshake).count(), sent);
      }
    }
    logf("[cli] reconnecting: {} (attempt {}, in {} s)", restarting->reason, restarting->attempt,
         roundedSeconds(duration_cast<milliseconds>(*m_.restartAt - now.steady)));
  }

  void act(watch::Action action) {
    switch (action) {
      case watch::Action::Exit:
        shutdownIfSignalled();
        return;
      case watch::Action::StopRelay:
        c_.relay.stop();
        return;
      case watch::Action::Refetch:
        if (c_.context.mode == Mode::Online) refreshCallLinks();
        return;
      case watch::Action::StartRelay:
        startRelay();
        return;
    }
  }

  // While there is no network the relay client stays stopped: its packets could go nowhere, and
  // a restart now would only climb the back-off. It starts over once a gateway is back.
  void onNetwork(NetworkFollower::Verdict verdict) {
    switch (verdict) {
      case NetworkFollower::Verdict::Nothing:
        return;
      case NetworkFollower::Verdict::NetworkLost:
        feed(watch::event::NetworkLost{});
        return;
      case NetworkFollower::Verdict::PathChanged:
        feed(watch::event::NetworkChanged{"network changed"});
        return;
      case NetworkFollower::Verdict::LongSleep:
        feed(watch::event::NetworkChanged{"woke from a long sleep"});
        return;
    }
  }

  // The hook also fires for a client that the loop stopped itself; the machine counts only a
  // client that carried the tunnel.
  void onRelayExit() {
    if (c_.relay.running()) return;
    c_.relay.forgetExited();
    feed(watch::event::RelayExited{});
  }

  void relayUpSince(Clock::time_point now) {
    m_.pathSince = now;
    m_.backoff.noteStarted(now);
    nextCheck_ = std::min(now + s_.checkInterval, m_.pathSince + s_.firstHandshakeLimit);
  }

  // The client's readiness is still awaited here, in one piece; its outcome goes back to the
  // machine as an event.
  void startRelay() {
    if (auto started = c_.relay.start(); !started) {
      logf("[cli] relay restart failed: {}", started.error().message());
      feed(watch::event::RelayNotReady{});
      return;
    }
    if (auto ready = c_.relay.waitReady(); !ready) {
      if (ready.error().isCancelled()) fatal(ready.error());
      logf("[cli] relay not ready: {}", ready.error().message());
      feed(watch::event::RelayNotReady{});
      return;
    }
    feed(watch::event::RelayReady{});
  }

  // Stale settings are a likely cause of a client that keeps failing; only the call links are
  // taken from fresh ones (see RelayClient::takeCallLinks).
  void refreshCallLinks() {
    const auto& ctx = c_.context;
    auto fetched =
        xturn::Fetch(relayConfigURL(ctx.apiBase), settings::xturnToken(), ctx.selection.service, ctx.dataDir);
    if (fetched.error) {
      if (fetched.error->isCancelled()) fatal(*fetched.error);
      logf("[cli] xturn fetch warning: {} (using cache/default)", fetched.error->message());
    } else {
      logf("[cli] xturn settings fetched again");
    }
    c_.relay.takeCallLinks(fetched.config);
  }

  void check(Clock::time_point now) {
    nextCheck_ = now + s_.checkInterval;
    if (now < m_.pathSince + s_.firstHandshakeLimit)
      nextCheck_ = std::min(nextCheck_, m_.pathSince + s_.firstHandshakeLimit);
    feed(watch::event::Tick{});
    if (iface_.empty() || cycleAt_) return;
    auto reading = wireguard::ReadTunnel(c_.context.tools, iface_, kReadTimeout);
    if (!reading) {
      // Said once per run of failures: a wg that keeps failing must not fill the log.
      if (!readFailing_) logf("[cli] tunnel: cannot read the traffic: {}", reading.error().message());
      readFailing_ = true;
      return;
    }
    readFailing_ = false;
    if (reading->kind == wireguard::TunnelReading::Kind::InterfaceGone) {
      logf("[cli] tunnel: interface {} is gone", iface_);
      m_.lastTraffic.reset();
      planTunnelCycle();
      return;
    }
    tunnelBackoff_.noteStillUp(now);
    noteFirstHandshake(reading->traffic);
    feed(watch::event::Traffic{reading->traffic});
  }

  void noteFirstHandshake(const wireguard::Traffic& traffic) {
    if (firstHandshakeSeen_ || !traffic.latestHandshake) return;
    firstHandshakeSeen_ = true;
    auto after =
        std::max(*traffic.latestHandshake - connectedWall_, std::chrono::system_clock::duration::zero());
    logf("[cli] tunnel: first handshake after {} s", duration_cast<seconds>(after).count());
  }

  void planTunnelCycle() {
    const auto now = Clock::now();
    auto attempt = tunnelBackoff_.nextAttempt(now);
    logf("[cli] reconnecting: tunnel gone (attempt {}, in {} s)", attempt.number,
         roundedSeconds(attempt.delay));
    cycleAt_ = now + attempt.delay;
    const auto nextTry = std::chrono::system_clock::now() + attempt.delay;
    publish(conn::Reconnecting{"tunnel gone", attempt.number,
                               duration_cast<seconds>(nextTry.time_since_epoch()).count()});
  }

  // wg-quick down first: it forgets what it knew of the dead interface (and says it is gone);
  // then up again from the same configuration, which the engine has not changed since.
  void cycleTunnel() {
    cycleAt_.reset();
    (void)wireguard::Down();
    auto up = wireguard::Up(&c_.context.tools, c_.context.dataDir, c_.confPath, c_.relay.running(),
                            runstate::SetTunnelProcess);
    if (!up) {
      if (up.error().isCancelled()) fatal(up.error());
      logf("[cli] tunnel: bring-up failed: {}", up.error().message());
      planTunnelCycle();
      return;
    }
    if (c_.tunnelUp) c_.tunnelUp(*up);
    const auto now = Clock::now();
    tunnelBackoff_.noteStarted(now);
    iface_ = wireguard::InterfaceName(*up);
    m_.tunnel = iface_;
    // A new interface, a new first handshake: judged as after the first connection.
    connectedAt_ = now;
    connectedWall_ = std::chrono::system_clock::now();
    firstHandshakeSeen_ = false;
    m_.lastTraffic.reset();
    m_.pathSince = now;
    nextCheck_ = std::min(now + s_.checkInterval, now + s_.firstHandshakeLimit);
    shedStartup();
    logf("[cli] connected via {} (wg-quick) — Ctrl+C to disconnect", *up);
    if (auto* shown = std::get_if<conn::Connected>(&m_.shown)) {
      *shown = conn::Connected{.since = duration_cast<seconds>(connectedWall_.time_since_epoch()).count(),
                               .tunnel = iface_};
    }
    publish(m_.shown);
  }

  const Connection& c_;
  const WatchSettings s_;
  std::string iface_;
  ConnectWatch::HandOver handedOver_;
  NetworkFollower follow_;

  watch::Machine m_;
  Backoff tunnelBackoff_;

  std::optional<Clock::time_point> cycleAt_;
  Clock::time_point nextCheck_;
  Clock::time_point connectedAt_;
  std::chrono::system_clock::time_point connectedWall_;
  bool firstHandshakeSeen_ = false;
  bool readFailing_ = false;
};

}  // namespace

WatchSettings WatchSettings::fromBuild() {
  return {settings::handshakeCheckInterval(), settings::firstHandshakeLimit(), settings::handshakeMaxAge()};
}

void shedStartup() {
  httpc::closeIdleConnections();
  resident::shed();
}

void stayConnected(const Connection& connection, const WatchSettings& settings) {
  Watch(connection, settings).run();
}

}  // namespace app
