#pragma once
// The relay client of one run, which may be started more than once: each start is a fresh
// client process (a new Proxy) with the run's argument vector and the call link of one path (see
// relaypath/). Paths are tried in passes, each path at most once per pass and for at most the ready
// limit; a path that failed cools down, and the one that carried traffic is remembered for the
// network. It keeps the crash record naming the client that runs now, and tells `onExit` whenever
// a client has exited, died or was stopped. Only the main thread calls it; `onExit` runs on
// another one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/connstate.h"
#include "base/error.h"
#include "freeturn/proxy.h"
#include "relaypath/memory.h"
#include "relaypath/relaypath.h"
#include "xturn/xturn.h"

namespace app {

struct RelayPathSettings {
  std::chrono::seconds readyLimit{20};  // one path's wait for its client to be ready
  std::chrono::seconds coolDown{300};
  static RelayPathSettings fromBuild();
};

class RelayClient {
 public:
  RelayClient(std::string clientPath, xturn::Config config, std::vector<std::string> resolvers,
              std::string dataDir, std::function<void()> onExit,
              RelayPathSettings settings = RelayPathSettings::fromBuild());

  // Reads the network the client runs on (its gateway and subnet, the routes through `tunnel`
  // passed over): the path that last carried traffic there goes first. Before the first connection
  // and after each change of the network; a pass in progress is given up.
  void useNetwork(const std::string& tunnel);

  // The first connection: a pass over every path until one is ready, waiting for each in turn.
  // When none is, one error says how many paths were tried and why each failed. A client that
  // cannot be started at all, or a shutdown request (a Cancelled error), ends it at once.
  // `waiting` is called each time a path's client has started and its readiness is awaited.
  // A client started by startFirst is the pass's first path: it is waited for, not started again.
  Status connect(const std::function<void()>& waiting = {});
  // Starts the first path of a new pass and returns without waiting for it, so that the client
  // gets ready while the run does other things before it connects.
  Status startFirst();

  // Reconnecting while connected, one path at a time and without waiting, so that the caller's
  // loop serves everything else while a client gets ready; the caller decides when to give up on a
  // path and waits between passes.
  //
  // Starts the client of the next path of the pass (of a new pass when none is left). An error:
  // it could not be started (it counts as failed once pathFailed says so).
  Status startNext();
  // One look at the started client: true once it is ready (the routes to the servers it named by
  // then are added too), false while not yet, an error when it is gone.
  Result<bool> checkReady();
  // The path started last failed for `reason` (its client already stopped): it cools down. One
  // that was ready (it exited, or carries nothing) begins a new pass in which it counts as tried;
  // one that never got ready counts as failed in its pass.
  void pathFailed(const std::string& reason);
  // Whether the current pass has a path left to try.
  bool pathsLeft() const;
  // The running path, or the one started last: link k of n and its transport.
  std::optional<conn::RelayPath> path() const;
  // "path 2 of 3", named the same way.
  std::string pathName() const;
  std::chrono::seconds readyLimit() const { return settings_.readyLimit; }
  // The running path carries traffic: remembered for the network (once per start of a path).
  void pathWorked();

  bool running() const;
  // Stops the client, if any, and takes it out of the crash record once it is gone.
  void stop();
  // The client has exited by itself: out of the crash record with it.
  void forgetExited();

  // The call links of fresh relay settings, for the next pass. Everything else stays as the run
  // began: the pinned peer route and the tunnel's endpoint were made for it.
  void takeCallLinks(const xturn::Config& fresh);

 private:
  Status launch(size_t path);
  Status waitReady();
  void becameReady();

  std::string clientPath_;
  xturn::Config config_;
  std::vector<std::string> resolvers_;
  std::string dataDir_;
  std::function<void()> onExit_;
  RelayPathSettings settings_;
  std::unique_ptr<freeturn::Proxy> proxy_;

  relaypath::Paths paths_;
  std::optional<relaypath::Pass> pass_;
  relaypath::Network network_;
  std::optional<size_t> current_;
  bool ready_ = false;       // the current path's client has been ready
  bool remembered_ = false;  // the current path was remembered since it started
  bool startedFirst_ = false;  // startFirst started the current path; connect has not waited yet
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::seconds reported_{0};  // the last "waiting for the relay client" said
};

}  // namespace app
