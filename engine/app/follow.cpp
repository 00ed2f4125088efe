#include "app/follow.h"

#include <poll.h>

#include <algorithm>

#include "app/run.h"
#include "app/tunneldns.h"
#include "base/log.h"
#include "peerroute/follow.h"
#include "peerroute/peerroute.h"

namespace app {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// A change after which the pinned routes may be gone right now, not in a moment.
bool isLoss(const netmon::Event& e, const netmon::Ignore& ours) {
  using netmon::EventKind;
  if (e.kind == EventKind::Lost) return true;
  if (!ours.interface.empty() && e.ifname == ours.interface) return false;
  if (e.kind == EventKind::LinkDown) return true;
  if (e.kind != EventKind::RouteDeleted || e.table != netmon::kMainTable) return false;
  return e.destination == "0.0.0.0/0" ||
         std::find(ours.routes.begin(), ours.routes.end(), e.destination) != ours.routes.end();
}

std::string orNone(const std::string& address) {
  return address.empty() ? "none" : address;
}

}  // namespace

NetworkFollower::NetworkFollower(std::string tunnel, Clock::time_point now, FollowSettings settings)
    : tunnel_(std::move(tunnel)),
      settings_(std::move(settings)),
      debouncer_(settings_.quiet, settings_.maxDelay) {
  if (!settings_.readClocks) settings_.readClocks = clocks::now;
  if (!settings_.resolvers) settings_.resolvers = relayResolvers;
  if (auto opened = netmon::Monitor::Open()) {
    monitor_.emplace(std::move(*opened));
  } else {
    logf("[cli] route monitor: {} (the pinned routes are checked every {} s only)", opened.error().message(),
         settings_.pinCheck.count());
  }
  nextPinCheck_ = now + settings_.pinCheck;
  nextTick_ = now + settings_.tick;
  (void)wake_.check(settings_.readClocks());
  gateway_ = peerroute::Pinned().gateway;
  if (auto view = peerroute::CurrentNetwork(tunnel_)) {
    if (!view->gateway.empty()) gateway_ = view->gateway;
    localAddress_ = view->localAddress;
  }
}

void NetworkFollower::onReadable(Clock::time_point now) {
  auto events = monitor_->readEvents();
  if (!events) {
    // A socket that keeps failing would keep the poll awake: the periodic checks go on without it.
    logf("[cli] route monitor: {} (the pinned routes are checked every {} s only)", events.error().message(),
         settings_.pinCheck.count());
    monitor_.reset();
    return;
  }
  const netmon::Ignore ours{peerroute::Pinned().keys, tunnel_};
  for (const auto& e : *events) {
    if (isLoss(e, ours)) urgent_ = true;
    if (!netmon::IsNetworkChange(e, ours)) continue;
    // Without a network every moment waiting is a moment without the tunnel: a change is looked
    // at at once (a look that finds no gateway yet costs one listing of the table).
    if (waiting_) urgent_ = true;
    debouncer_.note(now);
  }
}

NetworkFollower::Clock::time_point NetworkFollower::nextDeadline() const {
  if (urgent_) return Clock::time_point::min();
  auto next = std::min(nextPinCheck_, nextTick_);
  if (auto settle = debouncer_.nextDeadline()) next = std::min(next, *settle);
  return next;
}

NetworkFollower::Verdict NetworkFollower::runDue(Clock::time_point now) {
  bool reactNow = std::exchange(urgent_, false);
  bool longSleep = false;
  if (now >= nextTick_) {
    nextTick_ = now + settings_.tick;
    if (auto woke = wake_.check(settings_.readClocks())) {
      logf("[cli] woke from sleep ({} s asleep)", duration_cast<seconds>(woke->slept).count());
      reactNow = true;
      longSleep = woke->restartRelay;
    }
  }
  if (debouncer_.due(now)) reactNow = true;
  if (now >= nextPinCheck_) reactNow = true;
  if (!reactNow) return Verdict::Nothing;
  nextPinCheck_ = now + settings_.pinCheck;
  Verdict verdict = react();
  if (longSleep && verdict == Verdict::Nothing && !waiting_) verdict = Verdict::LongSleep;
  return verdict;
}

NetworkFollower::Verdict NetworkFollower::judge(Clock::time_point now) {
  nextPinCheck_ = now + settings_.pinCheck;
  urgent_ = false;
  return react();
}

NetworkFollower::Verdict NetworkFollower::react() {
  ++reactions_;
  followTunnelDNS();
  auto view = peerroute::CurrentNetwork(tunnel_);
  if (!view) {
    if (!listFailing_) logf("[cli] network: cannot read the routes: {}", view.error().message());
    listFailing_ = true;
    return Verdict::Nothing;
  }
  listFailing_ = false;
  const auto pinned = peerroute::Pinned();
  const auto plan = peerroute::PlanFollow(pinned, *view);

  if (view->gateway.empty()) {
    const size_t rejected = plan == peerroute::FollowAction::Reject ? peerroute::RejectAll() : 0;
    if (waiting_) return Verdict::Nothing;
    waiting_ = true;
    logf("[cli] waiting for network: no default route ({} routes rejected)", rejected);
    return Verdict::NetworkLost;
  }

  // Also with nothing pinned: the pins to come must use the new gateway. Only the routes that are
  // not right already move, so a reaction to what changed nothing changes nothing, and says nothing.
  const bool move = plan == peerroute::FollowAction::Repin || pinned.gateway != view->gateway;
  const size_t repinned = move ? peerroute::Repin(view->gateway, peerroute::KeysToRepin(pinned, *view)) : 0;
  // Before the run has pinned anything it pins its resolvers itself.
  if (!pinned.keys.empty()) pinNewResolvers();
  const bool pathChanged = waiting_ || view->gateway != gateway_ || view->localAddress != localAddress_;
  if (waiting_ || view->gateway != gateway_) {
    logf("[cli] network changed: gateway {} → {}; {} routes re-pinned", waiting_ ? "none" : gateway_,
         view->gateway, repinned);
  } else if (pathChanged) {
    logf("[cli] network changed: local address {} → {}; {} routes re-pinned", orNone(localAddress_),
         orNone(view->localAddress), repinned);
  } else if (repinned > 0) {
    logf("[cli] network: {} routes re-pinned via {}", repinned, view->gateway);
  }
  waiting_ = false;
  gateway_ = view->gateway;
  localAddress_ = view->localAddress;
  return pathChanged ? Verdict::PathChanged : Verdict::Nothing;
}

// The new network may name other resolvers; the ones pinned already stay (a resolver that went
// away costs one host route, one that is missing costs every name lookup).
void NetworkFollower::pinNewResolvers() {
  const auto pinned = peerroute::Pinned().keys;
  std::vector<std::string> fresh;
  for (const auto& address : settings_.resolvers()) {
    if (std::find(pinned.begin(), pinned.end(), address + "/32") == pinned.end()) fresh.push_back(address);
  }
  if (fresh.empty()) return;
  // One batch of routes and one write of the crash record for all of them.
  auto results = peerroute::PinIPs(fresh);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!results[i]) logf("[cli] pin DNS {}: {}", fresh[i], results[i].error().message());
  }
}

ConnectWatch::ConnectWatch(std::string tunnel, FollowSettings settings)
    : follower_(std::move(tunnel), NetworkFollower::Clock::now(), std::move(settings)) {
  note(follower_.judge(NetworkFollower::Clock::now()));
}

ConnectWatch::~ConnectWatch() {
  stop();
}

void ConnectWatch::start() {
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { watch(); });
}

void ConnectWatch::stop() {
  stopping_ = true;
  stopPipe_.notify();
  if (thread_.joinable()) thread_.join();
}

bool ConnectWatch::waitingForNetwork() {
  std::lock_guard lock(mu_);
  return follower_.waitingForNetwork();
}

void ConnectWatch::relayReady() {
  std::lock_guard lock(mu_);
  pending_ = NetworkFollower::Verdict::Nothing;
}

ConnectWatch::HandOver ConnectWatch::handOver(std::string tunnel) {
  stop();
  follower_.setTunnel(std::move(tunnel));
  // Lost and still gone: the relay client must wait; a path that changed (or came back) since it
  // started: it must start over.
  auto pending = follower_.waitingForNetwork() ? NetworkFollower::Verdict::NetworkLost : pending_;
  return {std::move(follower_), pending};
}

void ConnectWatch::note(NetworkFollower::Verdict verdict) {
  using V = NetworkFollower::Verdict;
  if (verdict == V::Nothing) return;
  // Whatever happened last decides, but a path change is not forgotten for a loss after it.
  if (verdict == V::NetworkLost && pending_ != V::Nothing) return;
  pending_ = verdict == V::LongSleep ? V::PathChanged : verdict;
}

void ConnectWatch::watch() {
  using Clock = NetworkFollower::Clock;
  while (!stopping_) {
    int timeout;
    int monitorFd;
    {
      std::lock_guard lock(mu_);
      monitorFd = follower_.fd();
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(follower_.nextDeadline() - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 60'000));
    }
    pollfd fds[] = {{stopPipe_.fd(), POLLIN, 0}, {monitorFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (stopping_) return;
    std::lock_guard lock(mu_);
    if (n > 0 && fds[1].fd >= 0 && fds[1].revents != 0) follower_.onReadable(Clock::now());
    const auto now = Clock::now();
    if (follower_.due(now)) note(follower_.runDue(now));
  }
}

}  // namespace app
