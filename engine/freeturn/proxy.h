#pragma once
// Supervision of the free-turn relay client: it is started with an argument vector built from the
// relay configuration, in a process group of its own so that everything it starts can be stopped
// together; every line it prints is echoed to the engine's log and handed to a hook; readiness is
// the local UDP address being held plus the client's DTLS line.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xturn/xturn.h"

namespace freeturn {

// Receives each output line of the client, without its line end, on the log pump's thread.
using LogHook = std::function<void(const std::string& line)>;
// Told, on the exit watcher's thread, that the client has exited (after its exit line was logged
// and Running() turned false), whether it died or was stopped.
using ExitHook = std::function<void()>;

// The values the client is started with, taken from a repaired relay configuration.
struct ClientArgs {
  std::string listen;    // local UDP address the client listens on
  std::string peer;      // relay peer host, passed on unchanged (it may carry a port)
  std::string link;      // the one call link the client joins
  size_t linkCount = 0;  // how many call links the configuration offered
  int64_t threads = 0;   // already clamped to the soft cap
  std::string obfProfile;
  std::string transport;
  std::string obfKey;
};

// The transport the client is started with: the settings' own, TCP when they name none.
std::string TransportOf(const xturn::Config& config);

// Steps of Start that are worth checking on their own.
namespace detail {
// Repairs a copy of the configuration and derives the client's values; logs the clamping line.
// `link`: the call link to join when it is one of the configuration's; else one drawn at random.
Result<ClientArgs> clientArgs(xturn::Config config, const std::string& link = "");
// The client's whole argument vector, argv[0] being the client path.
std::vector<std::string> clientArgv(const std::string& clientPath, const ClientArgs& args,
                                    const std::vector<std::string>& dnsServers);
// True when something else holds the UDP address (binding it fails).
bool udpListenBound(const std::string& address);
// Sends one datagram of a single zero byte to the address.
Status probeUDPListen(const std::string& address);
}  // namespace detail

class Proxy {
 public:
  Proxy();
  // Stops a client that is still running and waits for the proxy's own threads to finish.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  void SetLogHook(LogHook hook);
  void SetExitHook(ExitHook hook);

  // Starts the client at `clientPath` for `config` (worked on as a copy) and the DNS servers,
  // joining `link` (see detail::clientArgs). Returns once the process runs or could not be
  // started; a running proxy is left as it is.
  Status Start(const std::string& clientPath, xturn::Config config,
               const std::vector<std::string>& dnsServers, const std::string& link = "");

  // Blocks until the address is held and the DTLS line was seen, the client is gone, the
  // timeout (zero or less: 90 s) has passed, or a shutdown was requested.
  Status WaitReady(std::chrono::milliseconds timeout);
  // One look, without waiting, for a caller that waits in a loop of its own: true once the
  // address is held and the DTLS line was seen, false while not yet, an error when the client is
  // gone. Says in the log when the address is first held and when the client is ready.
  Result<bool> CheckReady();
  // What a client that is still not ready lacks, as the error of a wait that ran out.
  Error NotReadyError() const;

  bool Running() const;

  // Terminates the client's process group (SIGTERM, SIGKILL 3 s later), waits until nothing of it
  // is left, and forgets the process.
  void Stop();

  // The running client, for a later run that must clean up after a crashed engine.
  struct ClientProcess {
    pid_t processGroup = -1;  // the client's pid, which is also its process-group id
    std::string executable;
  };
  std::optional<ClientProcess> Client() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

std::unique_ptr<Proxy> NewProxy();

}  // namespace freeturn
