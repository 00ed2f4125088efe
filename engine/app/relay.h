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

  // The first connection: a pass over every path until one is ready. When none is, one error says
  // how many paths were tried and why each failed. A client that cannot be started at all, or a
  // shutdown request (a Cancelled error), ends it at once.
  Status connect();

  // Reconnecting while connected, one path per call; the caller waits between passes.
  // The running path failed (it exited, or carries nothing): it cools down and counts as tried in
  // a pass that begins now.
  void runningPathFailed(const std::string& reason);
  // Whether the current pass has a path left to try.
  bool pathsLeft() const;
  // Starts the next path of the pass (a new pass when none is left) and waits until it is ready;
  // the routes to the servers it named by then are added too. On failure the client is stopped
  // and the path cools down. A shutdown request ends the wait with a Cancelled error.
  Status startNext();
  // "path 2 of 3": the running path, or the one started last.
  std::string pathName() const;

  // The running path has carried traffic (a handshake at `handshake`, the tunnel's clock): the
  // first such news since it became ready has it remembered for the network.
  void noteHandshake(std::chrono::system_clock::time_point handshake);
  // The running path has brought bytes in since it became ready: remembered the same way.
  void noteAnswered();

  bool running() const;
  // Stops the client, if any, and takes it out of the crash record once it is gone.
  void stop();
  // The client has exited by itself: out of the crash record with it.
  void forgetExited();

  // The call links of fresh relay settings, for the next pass. Everything else stays as the run
  // began: the pinned peer route and the tunnel's endpoint were made for it.
  void takeCallLinks(const xturn::Config& fresh);

 private:
  enum class Step { Ready, PathFailed, ClientFailed };
  Step tryNext(std::optional<Error>& why);
  Status launch(size_t path);
  Status waitReady();
  void rememberRunningPath();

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
  std::chrono::system_clock::time_point readySince_{};
  bool remembered_ = false;
};

}  // namespace app
