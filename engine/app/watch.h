#pragma once
// The connected phase's decisions about the relay client as one pure transition:
// next(machine, event, now) gives the machine after the event and the actions the loop must take.
// The loop turns what happens (a signal, the client's exit, its readiness, a network verdict, a
// traffic reading, a deadline) into events and carries out the actions; it decides nothing. The
// client's readiness is an event like any other, so a signal or a lost network is served while a
// restarted client gets ready. The state the machine shows (conn::State) is what the engine
// publishes.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/backoff.h"
#include "app/health.h"
#include "base/connstate.h"

namespace app::watch {

using Clock = std::chrono::steady_clock;

// The time of an event on both clocks: deadlines run on the steady one, what is published (since
// when, the next try) and handshake ages on the wall clock.
struct Now {
  Clock::time_point steady;
  std::chrono::system_clock::time_point wall;
};

namespace event {
struct Signal {};         // the run is to end
struct Tick {};           // time passed: a deadline may be due
struct RelayExited {};    // the relay client is gone by itself
struct RelayReady {};     // a started client carries traffic
struct RelayNotReady {};  // a started client could not be started or did not become ready
struct NetworkLost {};
struct NetworkChanged {  // a new path (or a machine that woke from a long sleep)
  std::string reason;
};
struct Traffic {  // a reading of the tunnel's counters
  wireguard::Traffic traffic;
};
}  // namespace event

using Event = std::variant<event::Signal, event::Tick, event::RelayExited, event::RelayReady,
                           event::RelayNotReady, event::NetworkLost, event::NetworkChanged, event::Traffic>;

enum class Action {
  Exit,        // end the run (its undo does the rest)
  StopRelay,   // stop the client, if any
  StartRelay,  // start a client and report its readiness as an event
  Refetch,     // fetch fresh relay settings before the StartRelay that follows
};

enum class Relay {
  Up,        // the client carries the tunnel
  Planned,   // stopped; a start is planned at `restartAt`
  Starting,  // started, not ready yet
  Stopped,   // stopped while there is no network
};

struct Machine {
  conn::State shown = conn::Connected{};
  std::string tunnel;  // the interface a Connected state names; empty when WireGuard was left to the user
  Relay relay = Relay::Up;
  Clock::time_point pathSince{};  // since when the running client carries the tunnel
  std::optional<Clock::time_point> restartAt;
  std::string reason;  // why the client is being started over
  bool refetch = false;
  std::optional<wireguard::Traffic> lastTraffic;  // the reading since which nothing came in
  Backoff backoff;
  HealthLimits limits;
};

struct Step {
  Machine machine;
  std::vector<Action> actions;
};

Step next(Machine machine, const Event& event, Now now);

}  // namespace app::watch
