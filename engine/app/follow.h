#pragma once
// Following the network while connected. The pinned host routes keep the relay's traffic (and the
// resolvers') outside the tunnel, through the gateway seen when they were made; when the network
// changes under the engine, they must follow it, or the relay's packets take the tunnel's default
// route into the tunnel itself and circle there. The follower watches three things:
//   - the route monitor: a burst of changes is coalesced into one reaction (500 ms of quiet, 2 s
//     at most), except a loss (a link down, the default route or a pinned route deleted, lost
//     messages), which is reacted to at once: every moment with a pinned route gone loops traffic;
//   - every 30 s, the pins themselves: Linux drops a link's routes without a message per route;
//   - every 5 s, the two clocks: a gap of 15 s or more is a wake from sleep, reacted to like a
//     change of the network, and after 300 s asleep the relay client starts over whatever it finds.
// A reaction reads the main table again. With a usable gateway, every pinned route that does not go
// through it is re-pinned in place, new resolvers are pinned, and the relay client must start over
// when the gateway or the local address changed (its sockets and TURN allocations belong to the
// old path). Without one, every pinned route becomes a reject route and the run waits for the
// network. Each reaction also checks that the system still resolves through the tunnel where it
// should (app/tunneldns.h): a DHCP renewal may have rewritten the resolver file. New resolvers are
// the LAN's, never the tunnel's. Its own route commands only touch pinned routes, which the monitor is told
// to ignore, so a reaction never feeds another.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "netmon/netmon.h"

namespace app {

struct FollowSettings {
  std::chrono::milliseconds quiet = netmon::Debouncer::kQuiet;
  std::chrono::milliseconds maxDelay = netmon::Debouncer::kMaxDelay;
  std::chrono::seconds pinCheck{30};
  std::chrono::seconds tick{5};
  // Where the two clocks and the resolvers come from; the system's when empty.
  std::function<clocks::Reading()> readClocks;
  std::function<std::vector<std::string>()> resolvers;
};

class NetworkFollower {
 public:
  using Clock = std::chrono::steady_clock;

  // What the relay client must do after a reaction.
  enum class Verdict {
    Nothing,
    NetworkLost,  // no usable gateway any more: stop it and wait
    PathChanged,  // a gateway again, another one, or another local address: start it over
    LongSleep,    // asleep so long that its sessions are gone: start it over
  };

  // `tunnel`: the tunnel's interface, whose routes are not the network's (empty: none).
  NetworkFollower(std::string tunnel, Clock::time_point now, FollowSettings settings = {});

  // The route monitor's socket for the caller's poll; -1 when it could not be opened (then only
  // the periodic checks follow the network).
  int fd() const { return monitor_ ? monitor_->fd() : -1; }
  // The socket is readable.
  void onReadable(Clock::time_point now);
  Clock::time_point nextDeadline() const;
  bool due(Clock::time_point now) const { return now >= nextDeadline(); }
  // Runs whatever is due at `now`.
  Verdict runDue(Clock::time_point now);
  bool waitingForNetwork() const { return waiting_; }
  // How many times the routing table was read and judged: what a burst of changes costs.
  int reactions() const { return reactions_; }

 private:
  Verdict react();
  void pinNewResolvers();

  std::string tunnel_;
  FollowSettings settings_;
  std::optional<netmon::Monitor> monitor_;
  netmon::Debouncer debouncer_;
  clocks::WakeDetector wake_;
  bool urgent_ = false;
  Clock::time_point nextPinCheck_;
  Clock::time_point nextTick_;
  std::string gateway_;  // the path the relay client was started on
  std::string localAddress_;
  bool waiting_ = false;
  bool listFailing_ = false;
  int reactions_ = 0;
};

}  // namespace app
