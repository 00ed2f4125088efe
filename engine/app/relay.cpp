/*
 * Runs the relay client one path at a time and keeps the books on which paths failed, worked or
 * are still to try. startNext takes a path from the current pass, or from a new one, and launch
 * starts a process for it. Readiness is then awaited in connect, which blocks, or polled through
 * checkReady, and both end in becameReady. pathFailed reads the ready_ flag to tell a client that
 * broke down after working from one that never got ready, so startNext clears that flag before
 * each launch.
 */
#include "app/relay.h"

#include <utility>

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
    // An interface can have several subnets; the one that counts is the one containing the
    // gateway.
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
  // The order of a pass depends on the preferred path, so the next start has to build a new one.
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

Status RelayClient::connect(const std::function<void()>& waiting) {
  // The flag is used up here, so a later connect starts a client of its own. The proxy_ test
  // covers a client that was stopped between startFirst and this call.
  bool started = std::exchange(startedFirst_, false) && proxy_;
  if (!started) pass_.reset();
  for (;;) {
    if (!started) {
      if (auto st = startNext(); !st) {
        pathFailed(st.error().message());
        // No other path is tried, since each of them would start the same executable.
        return fail(st.error().orCause(conn::Cause::RelayClientUnavailable));
      }
    }
    started = false;
    if (waiting) waiting();
    auto ready = waitReady();
    if (ready) {
      becameReady();
      return {};
    }
    // A shutdown says nothing about the path, so it returns before pathFailed could put the path
    // on cool-down. The client is left running for the caller to stop.
    if (ready.error().isCancelled()) return ready;
    stop();
    pathFailed(ready.error().message());
    // pass_ still holds a value here: ready_ is false while connect waits, so pathFailed only
    // marks the path in the existing pass, and the summary can be read from it.
    if (!pathsLeft()) return fail(Error("no relay path was ready: " + pass_->summary(), ready.error()));
  }
}

Status RelayClient::startFirst() {
  pass_.reset();
  auto started = startNext();
  startedFirst_ = bool(started);
  return started;
}

Status RelayClient::startNext() {
  if (!pathsLeft()) pass_.emplace(paths_, relaypath::Clock::now());
  const auto path = pass_->next();
  if (!path) return fail("no relay path configured");
  current_ = *path;
  // Cleared before the launch, so that a client that cannot be started counts as a failure within
  // its pass rather than as the end of a working connection.
  ready_ = false;
  remembered_ = false;
  startedAt_ = std::chrono::steady_clock::now();
  reported_ = std::chrono::seconds(0);
  const auto now = relaypath::Clock::now();
  const char* note = paths_.coolingDown(*path, now)                    ? " (failed a short while ago)"
                     : path == paths_.preferred() && paths_.size() > 1 ? " (worked last on this network)"
                                                                       : "";
  logf("[cli] relay: trying {}{}", paths_.name(*path), note);
  return launch(*path);
}

Result<bool> RelayClient::checkReady() {
  if (!proxy_) return fail("free-turn is not started");
  // A wait that goes on says so every few seconds, as the first connection's does.
  constexpr auto kReportEvery = std::chrono::seconds(5);
  const auto waited =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_);
  // Integer division rounds down to a multiple of five: at 12 s waited the value is 10, which is
  // logged if 5 was the last one reported, and nothing more is said until 15. Calls may come at
  // any interval without repeating a line.
  if (waited / kReportEvery * kReportEvery > reported_) {
    reported_ = waited / kReportEvery * kReportEvery;
    logf("[cli] waiting for the relay client: {} s of {}", reported_.count(), settings_.readyLimit.count());
  }
  auto ready = proxy_->CheckReady();
  if (!ready || !*ready) return ready;
  // This can hold the caller up for as long as kPinLimit. Running out of time is only logged and
  // the client still counts as ready; on a shutdown request the message is left out.
  if (!peerroute::WaitQueuedPins(kPinLimit) && !cancel::requested()) {
    logf("[cli] routes to the relay's servers are still being added (continuing)");
  }
  becameReady();
  return true;
}

void RelayClient::becameReady() {
  ready_ = true;
  logf("[cli] relay: using {}", pathName());
}

void RelayClient::pathFailed(const std::string& reason) {
  // takeCallLinks leaves current_ empty when the link in use is no longer offered; there is then
  // no path to cool down.
  if (!current_) return;
  const auto now = relaypath::Clock::now();
  paths_.noteFailed(*current_, now);
  if (ready_) {
    pass_.emplace(paths_, now, *current_, reason);
    return;
  }
  logf("[cli] relay: {} failed: {}", paths_.name(*current_), reason);
  if (!pass_) return;
  pass_->failed(*current_, reason);
  // While connected a pass that found nothing is followed by another; the log says what it tried.
  if (pass_->over() && paths_.size() > 1) logf("[cli] relay: no path was ready: {}", pass_->summary());
}

// False also when there is no pass at all, which is what makes startNext begin one after a reset.
bool RelayClient::pathsLeft() const {
  return pass_ && !pass_->over();
}

std::optional<conn::RelayPath> RelayClient::path() const {
  if (!current_) return std::nullopt;
  // Paths are indexed from zero but shown from one: index 1 of three links is reported as 2 of 3.
  return conn::RelayPath{static_cast<int>(*current_) + 1, static_cast<int>(paths_.size()),
                         freeturn::TransportOf(config_)};
}

std::string RelayClient::pathName() const {
  return current_ ? paths_.name(*current_) : "no path";
}

Status RelayClient::launch(size_t path) {
  stop();
  proxy_ = freeturn::NewProxy();
  // The hooks are set before Start so that the client's first lines, and an early exit, are not
  // missed.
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

void RelayClient::pathWorked() {
  // May be called repeatedly while traffic flows: remembered_ lets only the first call after a
  // start through, which also limits a failing write to one log line per start.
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
  // proxy_ is kept as well, so a later stop can try again.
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
  // Indexes change with the list, so the running path is carried over by its link text. A link
  // that moves from index 2 to index 0 makes current_ 0; one that is gone leaves it empty, though
  // its client keeps running.
  const std::string running = current_ ? paths_.link(*current_) : "";
  paths_.replaceLinks(xturn::NormalizedVKCallLinks(config_));
  current_ = paths_.find(running);
  // The old pass was built from the previous list, so its paths no longer match.
  pass_.reset();
}

}  // namespace app
