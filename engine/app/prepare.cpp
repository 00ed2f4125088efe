#include "app/prepare.h"

#include "app/publish.h"
#include "app/shutdown.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "freeturn/ensure.h"
#include "keycache/keycache.h"
#include "session/session.h"
#include "wireguard/conf.h"

namespace app {

std::string relayConfigURL(const std::string& apiBase) {
  std::string url = str::trim(settings::xturnConfigURL());
  if (!url.empty()) return url;
  std::string base = apiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/r-eruz/config";
}

namespace {

// Whether the run may look for a newer relay client: not when told not to, not with the user's
// own client, not when something came from the caches (the network is likely down).
bool updatesClient(const Flags& flags, Mode mode, bool offline) {
  return !flags.noUpdate && str::trim(flags.freeturn).empty() && !offline && mode != Mode::CacheTunnel;
}

// The relay client, downloaded or updated when the run may.
Result<std::string> ensureClient(const std::string& dataDir, const Flags& flags, Mode mode, bool offline) {
  return freeturn::EnsureClient(dataDir, flags.freeturn, !updatesClient(flags, mode, offline),
                                str::trim(flags.freeturnVersion));
}

Status ensureRoutesScript(const std::string& dataDir) {
  if (auto script = freeturn::EnsureRoutesScript(dataDir); !script) return fail(script.error());
  return {};
}

}  // namespace

std::string takeRelayClient(const RunContext& c) {
  // Provided ahead as for a run with nothing from the caches; a run that fell back to them (the
  // key's download failed) provides it as such a run does: no update, no routes script.
  const bool ahead = c.relayClient && c.routesScript && !c.selection.offline;
  if (!ahead) {
    if (c.relayClient) c.relayClient->abandon();
    if (c.routesScript) c.routesScript->abandon();
  }
  publish(conn::Connecting{conn::Phase::DownloadingRelay});
  auto client = ahead ? c.relayClient->take() : ensureClient(c.dataDir, c.flags, c.mode, c.selection.offline);
  if (!client) fatal(wrap("free-turn binary", client.error()).orCause(conn::Cause::RelayClientUnavailable));
  if (!c.selection.offline) {
    if (auto script = ahead ? c.routesScript->take() : ensureRoutesScript(c.dataDir); !script) {
      logf("[cli] routes script: {} (not required)", script.error().message());
    }
  }
  return *client;
}

xturn::Config settleRelayConfig(Mode mode, const Selection& selection, const std::string& dataDir,
                                const std::string& apiBase, const std::string& listenFlag,
                                Ahead<xturn::FetchResult>* fetched) {
  xturn::Config config;
  const std::string quoted = str::quote(selection.service);
  if (mode == Mode::CacheTunnel) {
    if (auto cached = xturn::LoadCached(dataDir, selection.service)) {
      config = *cached;
      logf("[cli] xturn from cache service={}", quoted);
    } else {
      config = xturn::Default();
      logf("[cli] no cached xturn for {} — using built-in defaults", quoted);
    }
  } else {
    auto result =
        fetched ? fetched->take()
                : xturn::Fetch(relayConfigURL(apiBase), settings::xturnToken(), selection.service, dataDir);
    config = std::move(result.config);
    if (result.error) logf("[cli] xturn fetch warning: {} (using cache/default)", result.error->message());
  }
  if (std::string listen = str::trim(listenFlag); !listen.empty()) config.LocalListenAddress = listen;
  xturn::Sync(config);
  logf("[cli] xturn peer={} listen={} threads={} offline={} cache={}", config.Host, config.LocalListenAddress,
       config.Threads, selection.offline, selection.fromCache);
  return config;
}

void recordLastTunnel(const std::string& dataDir, const std::string& login, const Selection& selection) {
  std::string who = login;
  if (who.empty()) {
    auto saved = session::Load(dataDir);
    if (saved && *saved) who = (*saved)->Login;
  }
  (void)keycache::SaveLast(dataDir, who, selection.key.Name, selection.service);
}

RunContext prepareRun(RunContext context) {
  SignInInput in{context.dataDir,  context.apiBase,     context.login,
                 context.password, context.key,         str::trim(context.flags.service),
                 context.mode,     context.claimDataDir};
  // Once the key is known, its relay settings, the relay client and the routes script need nothing
  // more: they go out beside the download of the key's configuration.
  std::unique_ptr<Ahead<xturn::FetchResult>> relaySettings;
  in.onKeyChosen = [&](const panel::Key& key, bool offline) {
    // They keep what they fetch in the data directory: it is made ready (left-overs of a killed
    // run undone) before, never beside them. Sign-in has done so already by now; this only holds
    // it to that.
    if (context.claimDataDir) context.claimDataDir();
    relaySettings = std::make_unique<Ahead<xturn::FetchResult>>(
        "relay settings",
        [url = relayConfigURL(context.apiBase), service = serviceFor(in.service, key, in.key),
         dataDir = context.dataDir] { return xturn::Fetch(url, settings::xturnToken(), service, dataDir); });
    if (offline) return;
    context.relayClient = std::make_shared<Ahead<Result<std::string>>>(
        "relay client", [dataDir = context.dataDir, flags = context.flags, mode = context.mode] {
          return ensureClient(dataDir, flags, mode, false);
        });
    context.routesScript = std::make_shared<Ahead<Status>>(
        "routes script", [dataDir = context.dataDir] { return ensureRoutesScript(dataDir); });
  };
  auto selection = selectKey(in);
  if (!selection) fatal(selection.error());
  // An interrupt cuts a request short and looks like a panel failure; stop here rather than
  // carry on from the caches.
  shutdownIfSignalled();
  // From here on every run keeps something: the relay configuration, the last tunnel, the client.
  if (context.claimDataDir) context.claimDataDir();
  context.selection = std::move(*selection);
  // Checked before anything is started: the configuration may come from an old cache.
  if (std::string problem = wireguard::ConfProblem(context.selection.conf); !problem.empty()) {
    fatal(Error("key " + str::quote(context.selection.key.Name) + ": " + problem));
  }
  context.relay = settleRelayConfig(context.mode, context.selection, context.dataDir, context.apiBase,
                                    context.flags.listen, relaySettings.get());
  shutdownIfSignalled();
  recordLastTunnel(context.dataDir, context.login, context.selection);
  return context;
}

}  // namespace app
