#pragma once
// The relay client of one run, which may be started more than once: each start is a fresh
// client process (a new Proxy) with the run's argument vector, the call link picked again. It
// keeps the crash record naming the client that runs now, and tells `onExit` whenever a client
// has exited, died or was stopped. Only the main thread calls it; `onExit` runs on another one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "freeturn/proxy.h"
#include "xturn/xturn.h"

namespace app {

class RelayClient {
 public:
  RelayClient(std::string clientPath, xturn::Config config, std::vector<std::string> resolvers,
              std::function<void()> onExit);

  // Starts a new client. A client that still runs is stopped first.
  Status start();
  // Until the client is ready (the local address held and its DTLS line seen) and the routes to
  // the servers it named by then are added. A shutdown request ends the wait with a Cancelled error.
  Status waitReady();
  bool running() const;
  // Stops the client, if any, and takes it out of the crash record once it is gone.
  void stop();
  // The client has exited by itself: out of the crash record with it.
  void forgetExited();

  // The call links of fresh relay settings, for the next start. Everything else stays as the run
  // began: the pinned peer route and the tunnel's endpoint were made for it.
  void takeCallLinks(const xturn::Config& fresh);

 private:
  std::string clientPath_;
  xturn::Config config_;
  std::vector<std::string> resolvers_;
  std::function<void()> onExit_;
  std::unique_ptr<freeturn::Proxy> proxy_;
};

}  // namespace app
