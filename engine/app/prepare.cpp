#include "app/prepare.h"

#include "app/shutdown.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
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

xturn::Config settleRelayConfig(Mode mode, const Selection& selection, const std::string& dataDir,
                                const std::string& apiBase, const std::string& listenFlag) {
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
    auto fetched = xturn::Fetch(relayConfigURL(apiBase), settings::xturnToken(), selection.service, dataDir);
    config = std::move(fetched.config);
    if (fetched.error) logf("[cli] xturn fetch warning: {} (using cache/default)", fetched.error->message());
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
                                    context.flags.listen);
  shutdownIfSignalled();
  recordLastTunnel(context.dataDir, context.login, context.selection);
  return context;
}

}  // namespace app
