#pragma once
// Everything before the relay client starts: sign-in and key choice, the relay configuration and
// the last-tunnel record. What it settles is handed on to the rest of the run.
#include <functional>
#include <string>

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
};

// Signs in, picks the key, settles the relay configuration and records the last tunnel. A failure
// ends the process through fatal.
RunContext prepareRun(RunContext context);

// The relay configuration endpoint: the build setting, else the API base's own endpoint.
std::string relayConfigURL(const std::string& apiBase);

// The relay configuration for this run (fetched, cached or built-in; -listen applied; repaired).
xturn::Config settleRelayConfig(Mode mode, const Selection& selection, const std::string& dataDir,
                                const std::string& apiBase, const std::string& listenFlag);

// Remembers the key and service so that a later -cache-tunnel run can reconnect without arguments.
void recordLastTunnel(const std::string& dataDir, const std::string& login, const Selection& selection);

}  // namespace app
