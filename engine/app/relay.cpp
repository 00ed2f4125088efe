#include "app/relay.h"

#include "base/cancel.h"
#include "base/log.h"
#include "peerroute/peerroute.h"
#include "runstate/runstate.h"

namespace app {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(90);
// The routes to the servers that the client named before it was ready are in place before the
// tunnel can take their traffic; a route tool that hangs does not hold the connection up for long.
constexpr auto kPinLimit = std::chrono::seconds(5);

}  // namespace

RelayClient::RelayClient(std::string clientPath, xturn::Config config, std::vector<std::string> resolvers,
                         std::function<void()> onExit)
    : clientPath_(std::move(clientPath)),
      config_(std::move(config)),
      resolvers_(std::move(resolvers)),
      onExit_(std::move(onExit)) {}

Status RelayClient::start() {
  stop();
  proxy_ = freeturn::NewProxy();
  proxy_->SetLogHook([](const std::string& line) { peerroute::NoteFreeTurnLine(line); });
  if (onExit_) proxy_->SetExitHook(onExit_);
  if (auto r = proxy_->Start(clientPath_, config_, resolvers_); !r)
    return fail(wrap("start free-turn", r.error()));
  if (auto client = proxy_->Client()) runstate::SetRelay(client->processGroup, client->executable);
  return {};
}

Status RelayClient::waitReady() {
  if (!proxy_) return fail("free-turn is not started");
  if (auto ready = proxy_->WaitReady(kReadyLimit); !ready) return ready;
  if (!peerroute::WaitQueuedPins(kPinLimit) && !cancel::requested()) {
    logf("[cli] routes to the relay's servers are still being added (continuing)");
  }
  return {};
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
}

}  // namespace app
