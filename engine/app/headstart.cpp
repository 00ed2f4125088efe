/*
 * Rebuilds the last run's relay start from the data directory and the flags, and launches it. Each
 * check that fails yields nullopt, which startRelayAhead takes as nothing to do, so the normal
 * launch after sign-in still happens. A start that passes is later compared field by field in
 * keepStartedAhead, so it has to be built the way the run builds its own.
 */
#include "app/headstart.h"

#include "app/protection.h"
#include "app/tunneldns.h"
#include "base/log.h"
#include "base/strings.h"
#include "freeturn/ensure.h"
#include "keycache/keycache.h"

namespace app {

std::optional<RelayStart> startAheadOfSignIn(const RunContext& c) {
  if (c.mode != Mode::Online || !str::trim(c.flags.freeturn).empty()) return std::nullopt;
  auto last = keycache::LoadLast(c.dataDir);
  if (!last || last->KeyName.empty()) return std::nullopt;
  // A record without a login passes for any user.
  if (!last->Login.empty() && !str::equalFold(last->Login, c.login)) return std::nullopt;
  if (!c.key.empty() && c.key != last->KeyName) return std::nullopt;
  std::string service = str::trim(c.flags.service);
  if (service.empty()) service = last->ServiceName;
  auto config = xturn::LoadCached(c.dataDir, service);
  auto conf = keycache::LoadConfig(c.dataDir, last->KeyName);
  auto client = freeturn::VerifiedCachedClient(c.dataDir);
  if (!config || !conf || !client) return std::nullopt;
  // Same order as settleRelayConfig, flag first and then Sync, since whyNotKept compares the whole
  // configuration.
  if (std::string listen = str::trim(c.flags.listen); !listen.empty()) config->LocalListenAddress = listen;
  xturn::Sync(*config);
  if (!validListenAddress(config->LocalListenAddress)) return std::nullopt;
  if (!checkProtectionTools({c.flags.keepIPv6, c.flags.strict})) return std::nullopt;
  // The resolvers kept on the LAN follow the key's DNS setting; the run chooses again with the
  // configuration it downloads.
  if (!chooseTunnelDNS(*conf, c.flags.lanDNS)) return std::nullopt;
  // Needs the DNS choice above: relayStartFor takes its resolvers from it.
  auto start = relayStartFor(client->path, *config);
  // Left empty, whyNotKept would drop the client.
  start.clientDigest = client->digest;  // read by the check above: the file is not read again
  return start;
}

void startRelayAhead(const RunContext& context, RelayLaunch& launch) {
  auto start = startAheadOfSignIn(context);
  if (!start) return;
  logf("[cli] relay client started ahead of sign-in with the last run's settings");
  // Left-overs of a killed run are undone before begin opens a new crash record.
  if (context.claimDataDir) context.claimDataDir();
  launch.begin(context.dataDir);
  launch.launch(*start, context.dataDir, true);
}

}  // namespace app
