#pragma once
// Everything before the relay client starts: sign-in and key choice, the relay configuration and
// the last-tunnel record. What it settles is handed on to the rest of the run.
#include <functional>
#include <memory>
#include <string>

#include "app/ahead.h"
#include "app/flags.h"
#include "app/signin.h"
#include "wireguard/check.h"
#include "xturn/xturn.h"

namespace app {

struct RunContext {
  wireguard::Tools tools;
  std::string dataDir;
  std::string apiBase;
  Flags flags;  // as parsed; -login, -password and -key below are the trimmed values
  std::string login;
  std::string password;
  std::string key;
  Mode mode = Mode::Online;
  Selection selection;
  xturn::Config relay;
  // Makes the data directory ready for writing, called before the run first keeps something in it
  // (empty: it is ready already). Ends the process through fatal when it cannot.
  std::function<void()> claimDataDir;
  // The relay client and the routes script, provided while sign-in downloads the key's
  // configuration (empty: not started ahead); takeRelayClient takes them.
  std::shared_ptr<Ahead<Result<std::string>>> relayClient;
  std::shared_ptr<Ahead<Status>> routesScript;
};

// Signs in, picks the key, settles the relay configuration and records the last tunnel. A failure
// ends the process through fatal.
RunContext prepareRun(RunContext context);

// The relay configuration endpoint: the build setting, else the API base's own endpoint.
std::string relayConfigURL(const std::string& apiBase);

// The relay configuration for this run (fetched, cached or built-in; -listen applied; repaired).
// `fetched`, when given, is the fetch already under way for the selection's service.
xturn::Config settleRelayConfig(Mode mode, const Selection& selection, const std::string& dataDir,
                                const std::string& apiBase, const std::string& listenFlag,
                                Ahead<xturn::FetchResult>* fetched = nullptr);

// The relay client to start, and online the routes script beside it: provided ahead when that
// still fits the run, else now. An error about the client ends the process through fatal.
std::string takeRelayClient(const RunContext& context);

// Remembers the key and service so that a later -cache-tunnel run can reconnect without arguments.
void recordLastTunnel(const std::string& dataDir, const std::string& login, const Selection& selection);

}  // namespace app
