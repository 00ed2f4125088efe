#include "app/relay.h"

#include "base/cancel.h"
#include "base/ipaddr.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/settings.h"
#include "peerroute/follow.h"
#include "peerroute/peerroute.h"
#include "runstate/runstate.h"

namespace app {
namespace {

// The routes to the servers that the client named before it was ready are in place before the
// tunnel can take their traffic; a route tool that hangs does not hold the connection up for long.
constexpr auto kPinLimit = std::chrono::seconds(5);

// The LAN the engine's traffic leaves through: the default route's gateway and the subnet of the
// interface it is reached on. Unknown (empty) without a gateway or an address on that interface.
relaypath::Network readNetwork(const std::string& tunnel) {
  auto view = peerroute::CurrentNetwork(tunnel);
  if (!view || view->gateway.empty()) return {};
  auto gateway = ipaddr::parse(view->gateway);
  if (!gateway || !gateway->is4()) return {};
  for (const auto& net : netif::ipv4Networks()) {
    if (net.interface == view->device && net.contains(gateway->v4Number()))
      return {view->gateway, net.subnet()};
  }
  return {};
}

std::chrono::sys_seconds wallSeconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

RelayPathSettings RelayPathSettings::fromBuild() {
  return {settings::relayReadyLimit(), settings::pathCoolDown()};
}

RelayClient::RelayClient(std::string clientPath, xturn::Config config, std::vector<std::string> resolvers,
                         std::string dataDir, std::function<void()> onExit, RelayPathSettings settings)
    : clientPath_(std::move(clientPath)),
      config_(std::move(config)),
      resolvers_(std::move(resolvers)),
      dataDir_(std::move(dataDir)),
      onExit_(std::move(onExit)),
      settings_(settings),
      paths_(xturn::NormalizedVKCallLinks(config_), relaypath::Policy{settings.coolDown}) {}

void RelayClient::useNetwork(const std::string& tunnel) {
  pass_.reset();
  network_ = readNetwork(tunnel);
  auto remembered =
      relaypath::RememberedPath(dataDir_, network_, xturn::NormalizedVKCallLinks(config_), wallSeconds());
  paths_.prefer(remembered);
  if (remembered && paths_.size() > 1) {
    logf("[cli] relay: {} worked last on this network (gateway {}, {})", paths_.name(*remembered),
         network_.gateway, network_.subnet);
  }
}

Status RelayClient::connect() {
  pass_.reset();
  std::optional<Error> why;
  for (;;) {
    switch (tryNext(why)) {
      case Step::Ready:
        return {};
      case Step::ClientFailed:
        return fail(*why);
      case Step::PathFailed:
        if (pathsLeft()) continue;
        return fail(Error("no relay path was ready: " + pass_->summary(), *why));
    }
  }
}

void RelayClient::runningPathFailed(const std::string& reason) {
  if (!current_) return;
  paths_.noteFailed(*current_, relaypath::Clock::now());
  pass_.emplace(paths_, relaypath::Clock::now(), *current_, reason);
}

bool RelayClient::pathsLeft() const {
  return pass_ && !pass_->over();
}

Status RelayClient::startNext() {
  std::optional<Error> why;
  if (tryNext(why) == Step::Ready) return {};
  return fail(*why);
}

std::string RelayClient::pathName() const {
  return current_ ? paths_.name(*current_) : "no path";
}

// One path of the pass (a new pass when the last one is over): started, and waited for.
RelayClient::Step RelayClient::tryNext(std::optional<Error>& why) {
  if (!pathsLeft()) pass_.emplace(paths_, relaypath::Clock::now());
  const auto path = pass_->next();
  if (!path) {
    why = Error("no relay path configured");
    return Step::ClientFailed;
  }
  current_ = *path;
  remembered_ = false;
  const auto now = relaypath::Clock::now();
  const char* note = paths_.coolingDown(*path, now)                    ? " (failed a short while ago)"
                     : path == paths_.preferred() && paths_.size() > 1 ? " (worked last on this network)"
                                                                       : "";
  logf("[cli] relay: trying {}{}", paths_.name(*path), note);
  if (auto started = launch(*path); !started) {
    pass_->failed(*path, started.error().message());
    why = started.error();
    return Step::ClientFailed;
  }
  if (auto ready = waitReady(); !ready) {
    why = ready.error();
    if (ready.error().isCancelled()) return Step::ClientFailed;
    logf("[cli] relay: {} failed: {}", paths_.name(*path), ready.error().message());
    stop();
    pass_->failed(*path, ready.error().message());
    paths_.noteFailed(*path, relaypath::Clock::now());
    return Step::PathFailed;
  }
  readySince_ = std::chrono::system_clock::now();
  logf("[cli] relay: using {}", paths_.name(*path));
  return Step::Ready;
}

Status RelayClient::launch(size_t path) {
  stop();
  proxy_ = freeturn::NewProxy();
  proxy_->SetLogHook([](const std::string& line) { peerroute::NoteFreeTurnLine(line); });
  if (onExit_) proxy_->SetExitHook(onExit_);
  if (auto r = proxy_->Start(clientPath_, config_, resolvers_, paths_.link(path)); !r)
    return fail(wrap("start free-turn", r.error()));
  if (auto client = proxy_->Client()) runstate::SetRelay(client->processGroup, client->executable);
  return {};
}

Status RelayClient::waitReady() {
  if (!proxy_) return fail("free-turn is not started");
  if (auto ready = proxy_->WaitReady(settings_.readyLimit); !ready) return ready;
  if (!peerroute::WaitQueuedPins(kPinLimit) && !cancel::requested()) {
    logf("[cli] routes to the relay's servers are still being added (continuing)");
  }
  return {};
}

void RelayClient::noteHandshake(std::chrono::system_clock::time_point handshake) {
  // The tunnel's clock counts whole seconds: a handshake in the second the path became ready is
  // one through it.
  if (handshake >= std::chrono::time_point_cast<std::chrono::seconds>(readySince_)) rememberRunningPath();
}

void RelayClient::noteAnswered() {
  rememberRunningPath();
}

void RelayClient::rememberRunningPath() {
  if (remembered_ || !current_ || !running()) return;
  remembered_ = true;
  paths_.noteWorked(*current_);
  if (paths_.size() < 2) return;  // nothing to choose among next time
  if (auto st = relaypath::Remember(dataDir_, network_, paths_.link(*current_), wallSeconds()); !st) {
    logf("[cli] relay: cannot remember the path that works here: {}", st.error().message());
  }
}

bool RelayClient::running() const {
  return proxy_ && proxy_->Running();
}

void RelayClient::stop() {
  if (!proxy_) return;
  proxy_->Stop();
  if (proxy_->Running()) return;  // still in the record for -cleanup
  runstate::ClearRelay();
  proxy_.reset();
}

void RelayClient::forgetExited() {
  if (proxy_ && !proxy_->Running()) runstate::ClearRelay();
}

void RelayClient::takeCallLinks(const xturn::Config& fresh) {
  config_.VKCallLinks = fresh.VKCallLinks;
  config_.VKCallLink = fresh.VKCallLink;
  xturn::Sync(config_);
  const std::string running = current_ ? paths_.link(*current_) : "";
  paths_.replaceLinks(xturn::NormalizedVKCallLinks(config_));
  current_ = paths_.find(running);
  pass_.reset();
}

}  // namespace app
