#include "app/tunneldns.h"

#include <algorithm>
#include <mutex>

#include "app/run.h"
#include "base/log.h"
#include "base/strings.h"
#include "dns/dns.h"
#include "netfix/netfix.h"
#include "runstate/runstate.h"
#include "wireguard/conf.h"
#include "wireguard/tunnel.h"

namespace app {
namespace {

// The connected loop applies and follows; the teardown may come from the fatal path of another
// thread. Everything below is behind one lock.
std::mutex gMu;
dns::Plan gPlan;  // servers empty: the system's resolvers are left alone
dns::Applied gApplied;
bool gAnnounced = false;

Status record(const dns::Applied& applied) {
  return runstate::SetDNS(applied);
}

}  // namespace

Status chooseTunnelDNS(const std::string& keyConf, bool lanDNS) {
  std::lock_guard lock(gMu);
  gPlan = {};
  dns::Plan plan = dns::FromDNSValues(wireguard::DNSFromConf(keyConf));
  // Search domains alone name no one to ask: the LAN's resolver stays, as without the setting.
  if (plan.servers.empty()) return {};
  if (lanDNS) {
    logf("[cli] DNS left to the LAN (-lan-dns)");
    return {};
  }
  plan.interface = "probe";  // the tunnel's name is known once it is up
  if (auto st = dns::Validate(plan); !st)
    return fail(wrap("the key's DNS setting (-lan-dns leaves DNS to the LAN)", st.error()));
  gPlan = std::move(plan);
  return {};
}

bool dnsThroughTunnel() {
  std::lock_guard lock(gMu);
  return !gPlan.servers.empty();
}

std::vector<std::string> relayResolvers() {
  std::lock_guard lock(gMu);
  auto lan = gApplied.empty() ? netfix::LANResolvers() : dns::LANNameservers(gApplied);
  auto out = withPublicResolvers(std::move(lan));
  std::erase_if(out, [](const std::string& address) {
    return std::find(gPlan.servers.begin(), gPlan.servers.end(), address) != gPlan.servers.end();
  });
  return out;
}

Status useTunnelDNS(const std::string& tunnel) {
  std::lock_guard lock(gMu);
  if (gPlan.servers.empty()) return {};
  gPlan.interface = wireguard::InterfaceName(tunnel);
  const dns::Backend backend = gApplied.backend.value_or(dns::Detect());
  if (auto st = dns::Apply(gPlan, backend, {}, record, gApplied); !st)
    return fail(wrap("DNS through the tunnel", st.error()));
  if (!std::exchange(gAnnounced, true))
    logf("[cli] DNS through the tunnel: {}", str::join(gPlan.servers, ", "));
  return {};
}

void followTunnelDNS() {
  std::lock_guard lock(gMu);
  if (gApplied.empty()) return;
  auto replaced = dns::Reassert({}, record, gApplied);
  if (!replaced) {
    logf("[cli] DNS warning: {}", replaced.error().message());
    return;
  }
  if (*replaced)
    logf("[cli] DNS: {} was rewritten by someone else; the tunnel's servers are set again", dns::kResolvConf);
}

void restoreTunnelDNS() {
  std::lock_guard lock(gMu);
  if (gApplied.empty()) return;
  if (auto st = dns::Restore(gApplied); !st) {
    logf("[cli] DNS warning: {}", st.error().message());
    return;
  }
  gApplied = {};
  runstate::ClearDNS();
  logf("[cli] DNS settings restored");
}

}  // namespace app
