#include "app/connected.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <deque>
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
// How often a started client's readiness is looked at; its exit is seen at once.
constexpr auto kReadyCheckEvery = std::chrono::milliseconds(100);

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
    m_.silence = relaypath::SilenceWatch(s_.silenceLimit);
    m_.readyLimit = c_.relay.readyLimit();
    m_.tunnel = iface_;
    m_.path = c_.relay.path();
    m_.pathSince = now;
    // The interface is new with this run: any handshake on it went through this path, even one
    // made while wg-quick was still bringing it up.
    m_.pathSinceWall = {};
    m_.backoff.noteStarted(now);
    m_.shown = conn::Connected{.since = duration_cast<seconds>(connectedWall_.time_since_epoch()).count(),
                               .tunnel = iface_,
                               .relay = m_.path};
    nextCheck_ = std::min(now + s_.checkInterval, now + s_.firstHandshakeLimit);
    publish(m_.shown);
    tunnelBackoff_.noteStarted(now);
    onNetwork(handedOver_.pending);
  }

  [[noreturn]] void run() {
    for (;;) {
      if (receivedSignal() != 0) feed(watch::event::Signal{});
      const auto now = Clock::now();
      if (follow_.due(now)) {
        onNetwork(follow_.runDue(now));
      } else if (starting() && (now >= nextReadyCheck_ || (m_.readyBy && now >= *m_.readyBy))) {
        checkReady(now);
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
    if (starting())
      next = std::min(next, m_.readyBy ? std::min(nextReadyCheck_, *m_.readyBy) : nextReadyCheck_);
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
  bool starting() const { return m_.relay == watch::Relay::Starting; }

  // The decisions are watch::next's; here they are carried out and told in the log. Carrying out
  // an action may bring an event of its own (a started client): it is taken after the actions of
  // the event before it.
  void feed(watch::Event event) {
    pending_.push_back(std::move(event));
    if (feeding_) return;
    feeding_ = true;
    while (!pending_.empty()) {
      auto next = std::move(pending_.front());
      pending_.pop_front();
      step(next);
    }
    feeding_ = false;
  }

  void step(const watch::Event& event) {
    const watch::Now now{Clock::now(), std::chrono::system_clock::now()};
    const auto before = m_;
    auto step = watch::next(std::move(m_), event, now);
    m_ = std::move(step.machine);
    // Idle is published by the shutdown, once the run has undone what it changed. A traffic
    // reading refreshes the connected details, so each check publishes them.
    if (!std::holds_alternative<conn::Idle>(m_.shown)) publish(m_.shown);
    tell(event, before, now);
    for (auto action : step.actions) act(action);
  }

  void tell(const watch::Event& event, const watch::Machine& before, const watch::Now& now) {
    if (before.relay == watch::Relay::Starting && relayUp()) {
      logf("[cli] relay ready again");
      nextCheck_ = std::min(now.steady + s_.checkInterval, m_.pathSince + s_.firstHandshakeLimit);
    }
    if (const auto* reading = std::get_if<watch::event::Traffic>(&event);
        reading && before.relay == watch::Relay::Up && !relayUp()) {
      tellDeadPath(reading->traffic, before, now);
    }
    const auto* restarting = std::get_if<conn::Reconnecting>(&m_.shown);
    if (!restarting) return;
    // Said when a reconnection begins and when a pass is over; each path of a pass says its own
    // lines (app/relay.h).
    if (m_.restartAt && m_.restartAt != before.restartAt) {
      logf("[cli] reconnecting: {} (attempt {}, in {} s)", restarting->reason, restarting->attempt,
           roundedSeconds(duration_cast<milliseconds>(*m_.restartAt - now.steady)));
    } else if (before.relay == watch::Relay::Up && starting()) {
      logf("[cli] reconnecting: {} (attempt {}, next path at once)", restarting->reason, restarting->attempt);
    }
  }

  void tellDeadPath(const wireguard::Traffic& t, const watch::Machine& before, const watch::Now& now) {
    const auto& previous = before.lastTraffic;
    const auto sent = previous ? t.txBytes - std::min(previous->txBytes, t.txBytes) : 0;
    if (m_.reason == watch::kPathSilent) {
      logf("[cli] tunnel: {} is silent (bytes sent, nothing received for more than {} s)",
           c_.relay.pathName(), s_.silenceLimit.count());
    } else if (m_.reason == watch::kNoHandshake) {
      logf("[cli] tunnel: no handshake {} s after connecting ({} bytes sent, none received)",
           wholeSeconds(now.steady - connectedAt_), sent);
    } else if (m_.reason == watch::kHandshakeLost && t.latestHandshake) {
      logf("[cli] tunnel: handshake lost (last one {} s ago, {} bytes sent since, none received)",
           duration_cast<seconds>(now.wall - *t.latestHandshake).count(), sent);
    }
  }

  void act(watch::Action action) {
    switch (action) {
      case watch::Action::Exit:
        shutdownIfSignalled();
        return;
      case watch::Action::StopRelay:
        c_.relay.stop();
        return;
      case watch::Action::PathFailed:
        c_.relay.pathFailed(m_.failure);
        return;
      case watch::Action::UseNetwork:
        c_.relay.useNetwork(iface_);
        return;
      case watch::Action::Refetch:
        if (c_.context.mode == Mode::Online) refreshCallLinks();
        return;
      case watch::Action::StartRelay:
        startRelay();
        return;
      case watch::Action::RememberPath:
        c_.relay.pathWorked();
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
  // client that carried the tunnel. One that is gone while it gets ready is found by a look at
  // its readiness, at once.
  void onRelayExit() {
    if (starting()) {
      checkReady(Clock::now());
      return;
    }
    if (c_.relay.running()) return;
    c_.relay.forgetExited();
    feed(watch::event::RelayExited{});
  }

  // The client of the next path is started and the loop goes on; its readiness is looked at
  // every little while (and when it exits) until it is ready, gone, or past its limit.
  void startRelay() {
    auto started = c_.relay.startNext();
    feed(watch::event::RelayStarted{c_.relay.path().value_or(conn::RelayPath{}), !c_.relay.pathsLeft()});
    if (!started) {
      feed(watch::event::RelayNotReady{started.error().message()});
      return;
    }
    nextReadyCheck_ = Clock::now() + kReadyCheckEvery;
  }

  void checkReady(Clock::time_point now) {
    nextReadyCheck_ = now + kReadyCheckEvery;
    auto ready = c_.relay.checkReady();
    if (!ready) {
      feed(watch::event::RelayNotReady{ready.error().message()});
    } else if (*ready) {
      feed(watch::event::RelayReady{});
    } else {
      feed(watch::event::Tick{});  // past its limit, it has failed
    }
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
      planTunnelCycle();
      return;
    }
    tunnelBackoff_.noteStillUp(now);
    noteFirstHandshake(reading->traffic);
    feed(watch::event::Traffic{reading->traffic});
    // Looked at again as soon as the silence could be too long, not a whole interval later.
    if (auto deadline = m_.silence.deadline(); deadline && relayUp())
      nextCheck_ = std::min(nextCheck_, *deadline);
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
    // A new interface, a new first handshake: judged as after the first connection.
    connectedAt_ = now;
    connectedWall_ = std::chrono::system_clock::now();
    firstHandshakeSeen_ = false;
    feed(watch::event::TunnelUp{iface_});
    nextCheck_ = std::min(now + s_.checkInterval, now + s_.firstHandshakeLimit);
    shedStartup();
    logf("[cli] connected via {} (wg-quick) — Ctrl+C to disconnect", *up);
  }

  const Connection& c_;
  const WatchSettings s_;
  std::string iface_;
  ConnectWatch::HandOver handedOver_;
  NetworkFollower follow_;

  watch::Machine m_;
  std::deque<watch::Event> pending_;
  bool feeding_ = false;
  Backoff tunnelBackoff_;

  std::optional<Clock::time_point> cycleAt_;
  Clock::time_point nextCheck_;
  Clock::time_point nextReadyCheck_;
  Clock::time_point connectedAt_;
  std::chrono::system_clock::time_point connectedWall_;
  bool firstHandshakeSeen_ = false;
  bool readFailing_ = false;
};

}  // namespace

WatchSettings WatchSettings::fromBuild() {
  return {settings::handshakeCheckInterval(), settings::firstHandshakeLimit(), settings::handshakeMaxAge(),
          settings::pathSilenceLimit()};
}

void shedStartup() {
  httpc::closeIdleConnections();
  resident::shed();
}

void stayConnected(const Connection& connection, const WatchSettings& settings) {
  Watch(connection, settings).run();
}

}  // namespace app
