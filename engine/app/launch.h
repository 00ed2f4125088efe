#pragma once
// The relay side of a run: its crash record, the watch over the network, the host routes that keep
// the relay peer and the resolvers on the LAN gateway, and the relay client. A run launches it once
// its relay settings and client are settled; a returning user's run may launch it ahead of sign-in
// from what the last run left (app/headstart.h), and then keeps what was started only while the
// settings and the client it settles are the same.
//
// Everything here is armed as a clean-up when it is set up and outlives the clean-ups: the run ends
// the process before its owner returns. Only the main thread calls it.
#include <optional>
#include <string>
#include <vector>

#include "app/follow.h"
#include "app/relay.h"
#include "base/error.h"
#include "base/fdio.h"
#include "xturn/xturn.h"

namespace app {

// What a relay client is started with: when any of it differs, it is another client.
struct RelayStart {
  std::string clientPath;
  std::string clientDigest;            // the SHA-256 of the file at clientPath
  xturn::Config config;                // settled: -listen applied, repaired
  std::vector<std::string> resolvers;  // pinned to the LAN gateway and handed to the client

  bool operator==(const RelayStart&) const = default;
};

// The start for a client at `clientPath` with `config`, beside the resolvers of the DNS choice made
// for the run so far. Its client's digest is not read: only a start compared with another needs it.
RelayStart relayStartFor(std::string clientPath, xturn::Config config);
// `start` with its client's digest read.
RelayStart withClientDigest(RelayStart start);

// Whether `listen`, which ends up in the WireGuard configuration that wg-quick reads, is one IP
// address with a port and nothing else.
bool validListenAddress(const std::string& listen);

// Why a client started with `ahead` cannot serve a run that needs `due`; empty when it can.
std::string whyNotKept(const RelayStart& ahead, const RelayStart& due);

class RelayLaunch {
 public:
  // Opens the run's crash record and arms its closing, before anything that it records; once.
  void begin(const std::string& dataDir);

  // Pins the routes of `start`, watches the network from then on and makes its relay client. With
  // `ahead` the first path's client is started at once and not waited for (a failure to start it
  // is logged and undone: the run launches anew later); otherwise the run's connect starts it.
  void launch(const RelayStart& start, const std::string& dataDir, bool ahead);

  // Whether the client started ahead serves a run that needs `due` (its digest is read here). One
  // that does not is stopped and its routes cleared, so that the run can launch `due`. False when
  // nothing started ahead.
  bool keepStartedAhead(const RelayStart& due);

  ConnectWatch& network() { return *network_; }
  RelayClient& relay() { return *relay_; }
  fdio::WakePipe& relayExit() { return relayExit_; }

 private:
  void dropStartedAhead(const std::string& why);

  bool begun_ = false;
  std::optional<ConnectWatch> network_;
  fdio::WakePipe relayExit_;
  std::optional<RelayClient> relay_;
  std::optional<RelayStart> ahead_;
};

}  // namespace app
