#include "app/protection.h"

#include <algorithm>
#include <mutex>

#include "base/ipaddr.h"
#include "base/log.h"
#include "base/netif.h"
#include "firewall/firewall.h"
#include "peerroute/peerroute.h"
#include "runstate/runstate.h"
#include "wireguard/tunnel.h"

namespace app {
namespace {

// One run protects one tunnel at a time. The peerroute hook runs on whichever thread pinned an
// address, so everything below is behind one lock.
std::mutex gMu;
bool gActive = false;
ProtectionChoice gChoice;
firewall::Plan gPlan;
firewall::Applied gApplied;
std::vector<std::string> gAllowed;  // strict mode: the addresses in the allowed set right now

const firewall::Platform kPlatform = firewall::systemPlatform();

std::vector<std::string> pinnedAddresses() {
  std::vector<std::string> out;
  for (auto key : peerroute::Pinned().keys) {
    if (key.ends_with("/32")) key.resize(key.size() - 3);
    out.push_back(std::move(key));
  }
  return out;
}

// The LAN is the network the pinned routes' gateway is on: its interface and that interface's
// subnets (DHCP and local peers live there).
void describeLAN(firewall::Plan& plan, const std::string& gateway) {
  auto address = ipaddr::parse(gateway);
  if (!address || !address->is4() || !address->zone().empty()) return;
  const uint32_t v = address->v4Number();
  auto networks = netif::ipv4Networks();
  auto lan = std::find_if(networks.begin(), networks.end(), [&](const netif::Network4& n) {
    return n.interface != plan.tunnel && n.prefix > 0 && n.contains(v);
  });
  if (lan == networks.end()) return;
  plan.lanInterface = lan->interface;
  plan.lanGateway = address->text();
  for (const auto& n : networks)
    if (n.interface == lan->interface) plan.lanSubnets.push_back(n.subnet());
}

Result<firewall::Plan> makePlan(const std::string& tunnel, const ProtectionChoice& choice) {
  firewall::Plan plan;
  plan.tunnel = wireguard::InterfaceName(tunnel);
  plan.keepIPv6 = choice.keepIPv6;
  plan.strict = choice.strict;
  if (kPlatform == firewall::Platform::Linux) {
    auto table = firewall::TunnelTable(plan.tunnel);
    if (!table) return fail(table.error());
    plan.table = *table;
  }
  plan.pinned = pinnedAddresses();
  describeLAN(plan, peerroute::Pinned().gateway);
  return plan;
}

Status record(const firewall::Applied& applied) {
  return runstate::SetProtection(applied);
}

// Call with gMu held. A new LAN (the pinned routes now go via a gateway on another network)
// means new rules; they replace the old ones in one step. False when the LAN is the same.
bool followLANLocked() {
  const std::string gateway = peerroute::Pinned().gateway;
  if (gateway.empty()) return false;  // between two networks: the last one's rules stay
  firewall::Plan plan = gPlan;
  plan.lanInterface.clear();
  plan.lanSubnets.clear();
  plan.lanGateway.clear();
  describeLAN(plan, gateway);
  if (plan.lanInterface == gPlan.lanInterface && plan.lanSubnets == gPlan.lanSubnets) return false;
  plan.pinned = pinnedAddresses();
  if (auto st = firewall::Apply(plan, kPlatform, {}, record, gApplied); !st) {
    logf("[cli] leak protection warning: {} (the new network stays blocked)", st.error().message());
    return true;
  }
  gPlan = plan;
  gAllowed = plan.pinned;
  return true;
}

// Call with gMu held. Brings the LAN rules (strict mode; macOS: the reject routes' scope) and the
// allowed set in step with what is pinned now.
void followPinsLocked() {
  if (!gActive) return;
  if (followLANLocked() || !gPlan.strict) return;
  auto pinned = pinnedAddresses();
  if (pinned == gAllowed) return;
  if (auto st = firewall::UpdatePinned(pinned, kPlatform); !st) {
    logf("[cli] leak protection warning: {} (those addresses stay blocked)", st.error().message());
    return;
  }
  gAllowed = std::move(pinned);
}

// Call with gMu held.
Status applyLocked(const firewall::Plan& plan) {
  gPlan = plan;
  if (auto st = firewall::Apply(plan, kPlatform, {}, record, gApplied); !st) return st;
  gAllowed = plan.pinned;
  gActive = true;
  // Addresses pinned while the rules were loading are in no set yet.
  followPinsLocked();
  return {};
}

}  // namespace

Status checkProtectionTools(const ProtectionChoice& choice) {
  firewall::Plan probe;
  probe.keepIPv6 = choice.keepIPv6;
  probe.strict = choice.strict;
  probe.table = 1;               // Linux: wg-quick's table is not known yet; ip is needed for it
  probe.lanInterface = "probe";  // macOS: the route tool is needed for the reject routes
  return firewall::CheckTools(probe, kPlatform);
}

Status protectTunnel(const std::string& tunnel, const ProtectionChoice& choice) {
  std::lock_guard lock(gMu);
  gChoice = choice;
  auto plan = makePlan(tunnel, choice);
  if (!plan) return fail(wrap("leak protection", plan.error()));
  if (auto st = applyLocked(*plan); !st) return fail(wrap("leak protection", st.error()));
  if (gApplied.empty())
    logf(
        "[cli] leak protection off: IPv6 is kept outside the tunnel (-keep-ipv6) and the tunnel uses no "
        "routing table of its own");
  else
    logf("[cli] {}", firewall::Describe(*plan, kPlatform));
  return {};
}

Status reprotectTunnel(const std::string& tunnel) {
  std::lock_guard lock(gMu);
  if (!gActive) return {};
  auto plan = makePlan(tunnel, gChoice);
  if (!plan && !netif::exists(wireguard::InterfaceName(tunnel))) {
    // It died again before its table could be read: what is in place still holds the traffic,
    // and the next bring-up comes back here.
    logf("[cli] leak protection warning: {} (the tunnel is gone again)", plan.error().message());
    return {};
  }
  if (!plan) return fail(wrap("leak protection", plan.error()));
  // The dead tunnel's table still holds our blackhole (which is why wg-quick chose another one)
  // and its rules still lead there. The new tunnel's rules come first, so neither is needed any
  // more; both go before the new table's blackhole is recorded in their place.
  const uint32_t old = gApplied.blackholeTable;
  if (old != 0 && old != plan->table) {
    if (auto st = firewall::DropTunnelRules(old); !st)
      logf("[cli] leak protection warning: {}", st.error().message());
    firewall::Applied previous;
    previous.blackholeTable = old;
    if (auto st = firewall::Remove(previous); !st) return fail(wrap("leak protection", st.error()));
    gApplied.blackholeTable = 0;
    if (auto st = record(gApplied); !st) return fail(wrap("record leak protection", st.error()));
  }
  if (auto st = applyLocked(*plan); !st) return fail(wrap("leak protection", st.error()));
  logf("[cli] {}", firewall::Describe(*plan, kPlatform));
  return {};
}

void followPins() {
  std::lock_guard lock(gMu);
  followPinsLocked();
}

void removeProtection() {
  std::lock_guard lock(gMu);
  gActive = false;
  if (gApplied.empty()) return;
  // wg-quick down leaves the rules of an interface that died before it (it cannot read its table).
  if (gApplied.blackholeTable != 0 && !netif::exists(gPlan.tunnel))
    if (auto st = firewall::DropTunnelRules(gApplied.blackholeTable); !st)
      logf("[cli] leak protection warning: {}", st.error().message());
  if (auto st = firewall::Remove(gApplied); !st) {
    logf("[cli] leak protection warning: {}", st.error().message());
    return;
  }
  gApplied = {};
  runstate::ClearProtection();
  logf("[cli] leak protection removed");
}

}  // namespace app
