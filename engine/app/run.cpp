#include "app/run.h"

#include <unistd.h>

#include <algorithm>

#include "app/connected.h"
#include "app/follow.h"
#include "app/protection.h"
#include "app/publish.h"
#include "app/relay.h"
#include "app/shutdown.h"
#include "app/tunneldns.h"
#include "base/ipaddr.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/strings.h"
#include "keycache/keycache.h"
#include "netfix/netfix.h"
#include "peerroute/peerroute.h"
#include "runstate/runstate.h"
#include "wireguard/conf.h"
#include "wireguard/tunnel.h"

namespace app {
namespace {

// What a step that changes the system failed for: without administrator rights that is the first
// thing to fix, whatever the tool said about it.
conn::Cause withoutRootOr(conn::Cause cause) {
  return ::geteuid() == 0 ? cause : conn::Cause::NotPermitted;
}

ProtectionChoice protectionChoice(const RunContext& c) {
  return {c.flags.keepIPv6, c.flags.strict};
}

// Armed before the tunnel, so that it runs after the tunnel is down: until then a dying tunnel
// still must not leak.
void armProtection() {
  armCleanup("leak protection", [] { removeProtection(); });
}

// Armed before it is applied, so that a step that failed halfway is undone too; it runs before the
// tunnel goes, so that no lookup is sent to a tunnel on its way down.
void resolveThroughTunnel(const std::string& tunnel) {
  if (tunnel.empty() || !dnsThroughTunnel()) return;
  armCleanup("DNS", [] { restoreTunnelDNS(); });
  if (auto st = useTunnelDNS(tunnel); !st)
    fatal(st.error().orCause(withoutRootOr(conn::Cause::ProtectionFailed)));
}

void protect(const RunContext& c, const std::string& tunnel) {
  if (tunnel.empty()) {
    logf("[cli] leak protection off: not applied (WireGuard is left to you)");
    return;
  }
  if (auto st = protectTunnel(tunnel, protectionChoice(c)); !st) {
    fatal(st.error().orCause(withoutRootOr(conn::Cause::ProtectionFailed)));
  }
}

// A client that is not ready by its limit while the network is gone failed for that reason.
void startRelay(RelayClient& relay, ConnectWatch& network) {
  publish(conn::Connecting{conn::Phase::StartingRelay});
  if (auto r = relay.connect([] { publish(conn::Connecting{conn::Phase::WaitingForRelay}); }); !r) {
    fatal((network.waitingForNetwork() && !r.error().isCancelled() ? wrap("no network", r.error()) : r.error())
              .orCause(conn::Cause::RelayNotReady));
  }
  network.relayReady();
}

// Rewrites the key's configuration for the local relay port and stores it back in the key cache.
std::string storeRelayConf(const RunContext& c) {
  // The configuration comes from the panel or a cache; commands in it would run as root.
  auto rewritten =
      wireguard::DropHookCommands(wireguard::NormalizeForTurn(c.selection.conf, c.relay.LocalListenAddress));
  for (const auto& key : rewritten.dropped) {
    logf("[wireguard] removed {} from the key's configuration: its commands are not run", key);
  }
  if (auto r = keycache::SaveConfig(c.dataDir, c.selection.key.Name, rewritten.conf); !r) {
    fatal(wrap("cache conf", r.error()));
  }
  std::string path = keycache::ConfPath(c.dataDir, c.selection.key.Name);
  logf("[cli] WireGuard conf {}", path);
  return path;
}

// wg-quick down fails once the interface went with its userspace daemon (wireguard-go died):
// what wg-quick kept beside it goes all the same, as recovery after a crash would remove it.
// True when the tunnel is gone without a trace; false while its interface is still there.
bool tunnelWentWithItsDaemon() {
  const std::string tunnel(wireguard::kTunnelName);
  if (netif::exists(wireguard::InterfaceName(tunnel))) return false;
  auto dropped = runstate::DropWgQuickLeftovers();
  if (!dropped) {
    logf("[wireguard] wg-quick's leftovers of {}: {}", tunnel, dropped.error().message());
    return false;
  }
  if (*dropped)
    logf("[wireguard] removed wg-quick's nft tables and rules of {}: its interface was gone", tunnel);
  return true;
}

// The tunnel's name, or empty when WireGuard is left to the user.
std::string bringTunnelUp(const RunContext& c, const std::string& confPath, bool relayRunning) {
  // Recorded before wg-quick starts: an engine killed halfway through the bring-up leaves a tunnel
  // that the next run must find. A tear-down that failed stays in the record for -cleanup.
  if (c.tools.Backend == wireguard::kBackendWGQuick) {
    runstate::SetTunnel(wireguard::RunConfPath(c.dataDir), c.tools.WGQuick);
  }
  armCleanup("tunnel", [dataDir = c.dataDir] {
    if (!wireguard::Down() && !tunnelWentWithItsDaemon()) return;
    wireguard::RemoveRunConf(dataDir);
    runstate::ClearTunnel();
  });
  auto tunnel = wireguard::Up(&c.tools, c.dataDir, confPath, relayRunning, runstate::SetTunnelProcess);
  if (!tunnel)
    fatal(wrap("system wireguard", tunnel.error()).orCause(withoutRootOr(conn::Cause::TunnelFailed)));
  if (tunnel->empty()) {
    logf("[cli] free-turn is up; WireGuard left to you (manual import) — Ctrl+C to stop");
    return "";
  }
  if (std::string brief = wireguard::ShowBrief(&c.tools, *tunnel); !brief.empty()) {
    for (const auto& line : str::split(brief, "\n")) logf("[wireguard] {}", line);
  }
  shedStartup();
  logf("[cli] connected via {} (wg-quick) — Ctrl+C to disconnect", *tunnel);
  return *tunnel;
}

void checkListenAddress(const std::string& listen) {
  if (!validListenAddress(listen)) {
    fatal(Error::because(conn::Cause::InvalidSettings,
                         "relay listen address " + str::quote(listen) + " is not an IP address with a port"));
  }
}

}  // namespace

std::vector<std::string> withPublicResolvers(std::vector<std::string> resolvers) {
  for (const char* address : {"1.1.1.1", "8.8.8.8"}) {
    if (std::find(resolvers.begin(), resolvers.end(), address) == resolvers.end())
      resolvers.emplace_back(address);
  }
  return resolvers;
}

void runTunnel(const RunContext& context, RelayLaunch& launch) {
  launch.begin(context.dataDir);
  checkListenAddress(context.relay.LocalListenAddress);
  // A protection that cannot be applied is found out before anything changes.
  if (auto st = checkProtectionTools(protectionChoice(context)); !st) {
    fatal(st.error().orCause(withoutRootOr(conn::Cause::ProtectionFailed)));
  }
  if (auto st = chooseTunnelDNS(context.selection.conf, context.flags.lanDNS); !st) fatal(st.error());
  const RelayStart start = relayStartFor(takeRelayClient(context), context.relay);
  if (!launch.keepStartedAhead(start)) launch.launch(start, context.dataDir, false);
  startRelay(launch.relay(), launch.network());
  const std::string confPath = storeRelayConf(context);
  armProtection();
  publish(conn::Connecting{conn::Phase::BringingUp});
  const std::string tunnel = bringTunnelUp(context, confPath, launch.relay().running());
  protect(context, tunnel);
  resolveThroughTunnel(tunnel);
  auto reprotect = [](const std::string& up) {
    if (auto st = reprotectTunnel(up); !st)
      fatal(st.error().orCause(withoutRootOr(conn::Cause::ProtectionFailed)));
    if (auto st = useTunnelDNS(up); !st)
      fatal(st.error().orCause(withoutRootOr(conn::Cause::ProtectionFailed)));
  };
  stayConnected({context, launch.relay(), launch.relayExit(), tunnel, confPath, reprotect, launch.network()},
                WatchSettings::fromBuild());
}

}  // namespace app
