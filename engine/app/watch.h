#pragma once
// The connected phase's decisions about the relay client as one pure transition:
// next(machine, event, now) gives the machine after the event and the actions the loop must take.
// The loop turns what happens (a signal, the client's exit, its start and readiness, a network
// verdict, a traffic reading, a deadline) into events and carries out the actions; it decides
// nothing. The client's readiness and its ready limit are events like any other, so a signal or a
// lost network is served while a restarted client gets ready. The state the machine shows
// (conn::State) is what the engine publishes.
//
// The relay's call links are paths (app/relay.h) tried in passes. A path that fails (its client
// exits, it sends with nothing coming back, its handshake is lost, or a started client is not
// ready within its limit) is given up for the next path of the pass at once; only after a whole
// pass failed does the back-off wait before the next pass. A change of network starts a new pass,
// the back-off from its first step.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/backoff.h"
#include "app/health.h"
#include "base/connstate.h"
#include "relaypath/silence.h"

namespace app::watch {

using Clock = std::chrono::steady_clock;

// The time of an event on both clocks: deadlines run on the steady one, what is published (since
// when, the next try) and handshake ages on the wall clock.
struct Now {
  Clock::time_point steady;
  std::chrono::system_clock::time_point wall;
};

namespace event {
struct Signal {};          // the run is to end
struct Tick {};            // time passed: a deadline may be due
struct RelayExited {};     // the client that carried the tunnel is gone by itself
struct RelayStarted {      // the client of the next path was started (or tried to be)
  conn::RelayPath path;    // no links: there was no path to start
  bool lastInPass = true;  // no path of the pass is left after it
};
struct RelayReady {};   // the started client carries traffic
struct RelayNotReady {  // the started client could not be started, or is gone before it was ready
  std::string why;
};
struct NetworkLost {};
struct NetworkChanged {  // a new path (or a machine that woke from a long sleep)
  std::string reason;
};
struct Traffic {  // a reading of the tunnel's counters
  wireguard::Traffic traffic;
};
struct TunnelUp {  // the tunnel was brought up again: a new interface, its counters from zero
  std::string tunnel;
};
}  // namespace event

using Event = std::variant<event::Signal, event::Tick, event::RelayExited, event::RelayStarted,
                           event::RelayReady, event::RelayNotReady, event::NetworkLost, event::NetworkChanged,
                           event::Traffic, event::TunnelUp>;

enum class Action {
  Exit,          // end the run (its undo does the rest)
  StopRelay,     // stop the client, if any
  PathFailed,    // the path started last failed for `failure`: it cools down and counts as tried
  UseNetwork,    // read the network again: a new pass, the path that worked there first
  Refetch,       // fetch fresh relay settings before the StartRelay that follows
  StartRelay,    // start the next path's client and report it as RelayStarted
  RememberPath,  // the running path carries traffic: remember it for the network
};

// Why a running path is given up, as the machine says it in `reason`.
inline constexpr std::string_view kRelayExited = "relay exited";
inline constexpr std::string_view kPathSilent = "path silent";
inline constexpr std::string_view kNoHandshake = "no handshake";
inline constexpr std::string_view kHandshakeLost = "handshake lost";

enum class Relay {
  Up,        // the client carries the tunnel
  Planned,   // stopped; a start is planned at `restartAt`
  Starting,  // started, not ready yet
  Stopped,   // stopped while there is no network
};

struct Machine {
  conn::State shown = conn::Connected{};
  Relay relay = Relay::Up;
  std::string tunnel;                   // the interface, for what is shown
  std::optional<conn::RelayPath> path;  // the running path, or the one started last
  bool lastInPass = true;               // the path started last is the last of its pass
  Clock::time_point pathSince{};        // since when the running client carries the tunnel
  std::chrono::system_clock::time_point pathSinceWall{};
  bool remembered = false;  // the running path was remembered for the network
  std::optional<Clock::time_point> restartAt;
  std::optional<Clock::time_point> readyBy;  // a started client not ready by then has failed
  std::string reason;                        // why the client is being started over
  std::string failure;                       // why the path started last failed
  bool refetch = false;
  std::optional<wireguard::Traffic> lastTraffic;  // the reading since which nothing came in
  relaypath::SilenceWatch silence{std::chrono::seconds(10)};
  Backoff backoff;
  HealthLimits limits;
  std::chrono::seconds readyLimit{20};  // a started client's time to get ready
};

struct Step {
  Machine machine;
  std::vector<Action> actions;
};

Step next(Machine machine, const Event& event, Now now);

}  // namespace app::watch
