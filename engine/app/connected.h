#pragma once
// The connected phase: once the tunnel is up, one event loop keeps the connection alive until a
// signal ends the run. It polls a small set of descriptors (the termination signal, the relay
// client's exit, the route monitor) with a timeout that is the earliest deadline it has (the next
// health reading, a planned restart, a started client's next look and its ready limit, a settled
// burst of route changes), so it sleeps whenever all is well. The decisions are the pure machine's
// (app/watch.h); the loop turns what happens into its events and carries out its actions:
//   - the relay client exited, or the tunnel's traffic says its path is dead (sent and nothing
//     back: for longer than the silence limit, or with a handshake too old or none; an idle tunnel
//     is left alone): the next path through the relay starts at once, and the back-off waits only
//     between whole passes over the paths; the tunnel stays up meanwhile (its endpoint, the local
//     relay port, does not change, and its routes keep traffic from leaving in the clear);
//   - a started client is looked at every little while until it is ready, gone, or past its ready
//     limit, without holding up anything else;
//   - the tunnel's interface is gone (its userspace WireGuard died): take it down and bring it up
//     again from the same run file;
//   - the network changed (app/follow.h): the pinned routes follow it, and the relay client is
//     stopped while there is no network and started over on a new path, its back-off from the start.
// Each event is one log line that the desktop panel turns into its status.
#include <chrono>
#include <functional>
#include <string>

#include "app/follow.h"
#include "app/prepare.h"
#include "app/relay.h"
#include "base/fdio.h"

namespace app {

struct WatchSettings {
  std::chrono::seconds checkInterval{10};        // between two traffic readings
  std::chrono::seconds firstHandshakeLimit{15};  // a (re)started relay must carry a handshake by then
  std::chrono::seconds handshakeMaxAge{150};     // an older one, with traffic unanswered, is a dead path
  std::chrono::seconds silenceLimit{10};         // sending with nothing received this long: a dead path
  static WatchSettings fromBuild();
};

struct Connection {
  const RunContext& context;
  RelayClient& relay;         // ready when the loop starts
  fdio::WakePipe& relayExit;  // notified by the relay client's exit hook
  std::string tunnel;         // "xturn0", or empty when WireGuard was left to the user
  std::string confPath;       // what the tunnel was brought up from
  // Called with the tunnel's name each time the loop has brought it up again (leak protection
  // follows the new interface and routing table); it ends the run itself when it must.
  std::function<void(const std::string&)> tunnelUp;
  // The network follower of the connect, taken over with what it left to do.
  ConnectWatch& network;
};

// Lets go of what start-up left and the connected phase does not use: the panel's kept-alive
// connections, the heap's free memory, the pages of code only start-up ran. Called right before
// each "connected via" line, when watchers (the panel, a benchmark) start judging the connection.
void shedStartup();

// Never returns: the run ends through a signal (status 0) or a fatal error.
[[noreturn]] void stayConnected(const Connection& connection, const WatchSettings& settings);

}  // namespace app
