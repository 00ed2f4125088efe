#pragma once
// Following the network while connected. The pinned host routes keep the relay's traffic (and the
// resolvers') outside the tunnel, through the gateway seen when they were made; when the network
// changes under the engine, they must follow it, or the relay's packets take the tunnel's default
// route into the tunnel itself and circle there. The follower watches three things:
//   - the route monitor: a burst of changes is coalesced into one reaction (500 ms of quiet, 2 s
//     at most), except a loss (a link down, the default route or a pinned route deleted, lost
//     messages), which is reacted to at once: every moment with a pinned route gone loops traffic;
//     and while there is no network, every change is looked at at once: the tunnel waits for it;
//   - every 30 s, the pins themselves: Linux drops a link's routes without a message per route;
//   - every 5 s, the two clocks: a gap of 15 s or more is a wake from sleep, reacted to like a
//     change of the network, and after 300 s asleep the relay client starts over whatever it finds.
// A reaction reads the main table again. With a usable gateway, every pinned route that does not go
// through it is re-pinned in place, new resolvers are pinned, and the relay client must start over
// when the gateway or the local address changed (its sockets and TURN allocations belong to the
// old path). Without one, every pinned route becomes a reject route and the run waits for the
// network. Each reaction also checks that the system still resolves through the tunnel where it
// should (app/tunneldns.h): a DHCP renewal may have rewritten the resolver file. New resolvers are
// the LAN's, never the tunnel's. Its own route commands only touch pinned routes, which the monitor
// is told to ignore, so a reaction never feeds another.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clocks.h"
#include "base/fdio.h"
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
  // Reacts now, whatever is due: the judgement of the network when watching starts.
  Verdict judge(Clock::time_point now);
  // The tunnel's interface once it is known (empty: WireGuard is left to the user).
  void setTunnel(std::string tunnel) { tunnel_ = std::move(tunnel); }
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

// The follower while the run connects: opened before the first pin and judged once at once, it
// watches on a thread of its own while the connect blocks (the relay's readiness wait, wg-quick up),
// so that a change at any moment of it is acted on at once: a lost network gets reject routes
// and "waiting for network" while the connect goes on. The connected loop then takes the follower
// over with what the connect left it to do.
class ConnectWatch {
 public:
  explicit ConnectWatch(std::string tunnel, FollowSettings settings = {});
  ~ConnectWatch();
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;

  // Starts the thread. Call it once a stop is armed to run before the pins are cleared: a reaction
  // must never run while they are.
  void start();
  // Ends the thread (waits for a reaction in flight); once is enough, more do nothing.
  void stop();
  bool waitingForNetwork();
  // The relay client is ready on the network as it is now: a path change before this is no reason
  // to start it over.
  void relayReady();
  // Stops watching here and hands the follower over for `tunnel`, with the verdict the connected
  // loop has to act on: the network lost (and still gone), or a path that changed meanwhile.
  struct HandOver {
    NetworkFollower follower;
    NetworkFollower::Verdict pending;
  };
  HandOver handOver(std::string tunnel);

 private:
  void note(NetworkFollower::Verdict verdict);
  void watch();

  std::mutex mu_;
  NetworkFollower follower_;
  NetworkFollower::Verdict pending_ = NetworkFollower::Verdict::Nothing;
  fdio::WakePipe stopPipe_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace app
