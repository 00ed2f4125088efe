#include "app/launch.h"

#include <utility>

#include "app/protection.h"
#include "app/shutdown.h"
#include "app/tunneldns.h"
#include "base/ipaddr.h"
#include "base/log.h"
#include "base/strings.h"
#include "freeturn/ensure.h"
#include "netfix/netfix.h"
#include "peerroute/peerroute.h"
#include "runstate/runstate.h"
#include "wireguard/tunnel.h"

namespace app {
namespace {

void recordRoutes() {
  auto pinned = peerroute::Pinned();
  runstate::SetRoutes(pinned.gateway, pinned.keys, pinned.formerGateway, pinned.rejected, pinned.failMetric);
}

// Every pin is recorded for recovery and, in strict mode, allowed out past the filter.
void onPinsChanged() {
  recordRoutes();
  followPins();
}

// Pins the relay peer and the resolvers to the LAN gateway so that they stay outside the tunnel:
// one batch, so one change of the crash record for all of them.
void pinRoutes(const RelayStart& start) {
  if (auto r = peerroute::SnapshotGateway(); !r) {
    logf("[cli] gateway snapshot failed: {} (continuing)", r.error().message());
  }
  auto peer = peerroute::HostAddress(start.config.Host);
  std::vector<std::string> addresses = start.resolvers;
  if (peer) addresses.insert(addresses.begin(), *peer);
  auto pinned = peerroute::PinIPs(addresses);

  auto dns = pinned.begin();
  Status peerPinned = peer ? *dns++ : Status(fail(peer.error()));
  if (!peerPinned) {
    logf("[cli] peer route pin failed: {} (continuing; may need root)", peerPinned.error().message());
  }
  for (const auto& address : start.resolvers) {
    if (auto r = *dns++; !r) logf("[cli] pin DNS {}: {}", address, r.error().message());
  }
  if (auto r = dnsThroughTunnel() ? Status() : netfix::ForceLANResolv(start.resolvers); !r) {
    logf("[cli] ForceLANResolv: {} (continuing)", r.error().message());
  }
}

}  // namespace

RelayStart relayStartFor(std::string clientPath, xturn::Config config) {
  return RelayStart{std::move(clientPath), "", std::move(config), relayResolvers()};
}

RelayStart withClientDigest(RelayStart start) {
  if (auto digest = freeturn::FileSHA256(start.clientPath)) start.clientDigest = *digest;
  return start;
}

bool validListenAddress(const std::string& listen) {
  auto hostPort = ipaddr::splitHostPort(str::trim(listen));
  auto port = hostPort ? str::parseUnsigned(hostPort->port, 65535) : std::nullopt;
  return hostPort && ipaddr::parse(hostPort->host) && hostPort->port.size() <= 5 && port && *port > 0;
}

std::string whyNotKept(const RelayStart& ahead, const RelayStart& due) {
  if (ahead.clientPath != due.clientPath) return "the run uses another relay client";
  if (ahead.clientDigest.empty() || ahead.clientDigest != due.clientDigest)
    return "the relay client was updated";
  if (ahead.config != due.config) return "the relay settings changed";
  if (ahead.resolvers != due.resolvers) return "the resolvers to keep on the LAN changed";
  return "";
}

void RelayLaunch::begin(const std::string& dataDir) {
  if (std::exchange(begun_, true)) return;
  // Armed first, so it runs last: once everything is undone the crash record has served its turn.
  runstate::Begin(dataDir);
  armCleanup("run state", [] { runstate::End(); });
  peerroute::SetPinnedHook(onPinsChanged);
  armCleanup("routes", [] { peerroute::Clear(); });
}

void RelayLaunch::launch(const RelayStart& start, const std::string& dataDir, bool ahead) {
  // Watching starts before the first pin, so that no change of the network during the connect
  // goes unseen; its reactions start once they can never run beside the clearing of the pins.
  const bool first = !network_;
  if (first) network_.emplace(std::string(wireguard::kTunnelName));
  pinRoutes(start);
  if (first) {
    armCleanup("network watch", [this] { network_->stop(); });
    network_->start();
    armCleanup("relay", [this] {
      if (relay_) relay_->stop();
    });
  }
  relay_.emplace(start.clientPath, start.config, start.resolvers, dataDir, [this] { relayExit_.notify(); });
  relay_->useNetwork("");
  if (!ahead) return;
  ahead_ = start;
  if (auto started = relay_->startFirst(); !started) {
    dropStartedAhead(started.error().message());
  }
}

bool RelayLaunch::keepStartedAhead(const RelayStart& due) {
  if (!ahead_) return false;
  if (std::string why = whyNotKept(*ahead_, withClientDigest(due)); !why.empty()) {
    dropStartedAhead(why);
    return false;
  }
  logf("[cli] relay client started ahead of sign-in kept: its settings and release are the run's");
  ahead_.reset();
  return true;
}

void RelayLaunch::dropStartedAhead(const std::string& why) {
  logf("[cli] relay client started ahead of sign-in stopped: {}", why);
  relay_->stop();
  relay_.reset();
  peerroute::Clear();
  ahead_.reset();
}

}  // namespace app
