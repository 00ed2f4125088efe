#include "app/follow.h"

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
    if (netmon::IsNetworkChange(e, ours)) debouncer_.note(now);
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

  // Also with nothing pinned: the pins to come must use the new gateway.
  const bool move = plan == peerroute::FollowAction::Repin || pinned.gateway != view->gateway;
  const size_t repinned = move ? peerroute::Repin(view->gateway) : 0;
  pinNewResolvers();
  const bool pathChanged = waiting_ || view->gateway != gateway_ || view->localAddress != localAddress_;
  if ((move && !pinned.keys.empty()) || pathChanged) {
    logf("[cli] network changed: gateway {} → {}; {} routes re-pinned", waiting_ ? "none" : gateway_,
         view->gateway, repinned);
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

}  // namespace app
