#include "peerroute/peerroute.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "base/ipaddr.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "peerroute/pinqueue.h"
#include "peerroute/routetool.h"

namespace peerroute {
namespace {

// Process-wide state. The lock is never held while a route command runs or a line is logged.
std::mutex gMu;
std::string gGateway;            // as the route tool printed it; empty until captured
std::set<std::string> gPinned;   // "a.b.c.d/32"
std::set<std::string> gPending;  // being added right now: recorded before the route exists
std::string gFormerGateway;      // while Repin moves the routes away from it
bool gRejected = false;          // the pinned routes are reject routes: no usable gateway
std::function<void()> gHook;
// Held while the hook runs: the hook reads the set back, and two changes on two threads must not
// be written down in the opposite order, leaving the record without a route that is being added.
std::mutex gHookMu;

std::atomic<RouteTool> gTool{systemRouteTool()};

const detail::RouteCommands& commands() {
  return detail::routeCommands(gTool.load());
}

void notifyChanged() {
  std::lock_guard hookLock(gHookMu);
  std::function<void()> hook;
  {
    std::lock_guard lock(gMu);
    hook = gHook;
  }
  if (hook) hook();
}

Result<proc::RunResult> runCombined(std::vector<std::string> argv) {
  proc::Options opts;
  opts.argv = std::move(argv);
  opts.out = proc::Output::Pipe;
  return proc::run(std::move(opts));
}

Result<std::string> defaultGateway() {
  auto r = runCombined(commands().readDefault());
  if (!r) return fail(r.error());
  if (auto st = r->asStatus(); !st) return fail(st.error());
  if (auto gw = commands().gatewayIn(r->output)) return *gw;
  return fail("no gateway in route get default");
}

std::string withoutMask(const std::string& key) {
  return key.ends_with("/32") ? key.substr(0, key.size() - 3) : key;
}

}  // namespace

namespace detail {

Status addHostRoute(const std::string& key, const std::string& gateway) {
  auto r = runCombined(commands().add(withoutMask(key), gateway));
  Status st = r ? r->asStatus() : Status(fail(r.error()));
  std::string out = r ? str::trim(r->output) : "";
  // A route that is already there counts as pinned.
  if (st || str::contains(out, "File exists")) return {};
  return fail(Error("route add: " + st.error().message() + " — " + out, st.error()));
}

}  // namespace detail

namespace {

void delHostRoute(const std::string& key) {
  (void)runCombined(commands().del(withoutMask(key)));
}

// The routes of `keys` deleted, by one process where the tool has a batch mode (a client that
// named a thousand servers would otherwise hold the teardown up for seconds). Whether each one went
// is not asked: a route that someone else removed is as good as deleted.
void delHostRoutes(const std::vector<std::string>& keys) {
  const auto& cmds = commands();
  if (keys.size() > 1 && cmds.batch) {
    std::string input;
    for (const auto& key : keys) input += cmds.batchDelLine(withoutMask(key));
    proc::Options opts;
    opts.argv = cmds.batch();
    opts.out = proc::Output::Pipe;
    auto run = proc::run(std::move(opts), input);
    // Failed lines are named; a tool that names none has no batch mode, and the deletes go one by one.
    if (run && (run->status.ok() || cmds.batchMessages(run->output, keys.size()))) return;
  }
  for (const auto& key : keys) delHostRoute(key);
}

// The first address the system resolver gives for `host`.
Result<std::string> resolveFirst(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  if (rc != 0 || !res) {
    std::string why = (rc == EAI_NONAME || rc == 0) ? "no such host" : ::gai_strerror(rc);
    return fail("lookup " + host + ": " + why);
  }
  char text[NI_MAXHOST];
  if (::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return fail("lookup " + host + ": unreadable address");
  }
  return std::string(text);
}

}  // namespace

namespace detail {

RouteTool useRouteTool(RouteTool tool) {
  return gTool.exchange(tool);
}

RouteTool currentRouteTool() {
  return gTool.load();
}

Result<std::string> pinGateway() {
  std::string gateway;
  {
    std::lock_guard lock(gMu);
    if (gRejected) return fail("no usable gateway: waiting for network");
    gateway = gGateway;
  }
  if (gateway.empty()) {
    if (auto st = SnapshotGateway(); !st) return fail(st.error());
    std::lock_guard lock(gMu);
    gateway = gGateway;
  }
  if (gateway.empty()) return fail("no LAN gateway for host pin");
  return gateway;
}

std::vector<std::string> announcePins(const std::vector<std::string>& keys) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(gMu);
    for (const auto& key : keys) {
      if (!gPinned.contains(key) && gPending.insert(key).second) fresh.push_back(key);
    }
  }
  if (!fresh.empty()) notifyChanged();
  return fresh;
}

void settlePins(const std::vector<std::string>& keys, const std::vector<Status>& results,
                const std::vector<std::string>& fresh, const std::string& gateway) {
  bool changed = false;  // as Pinned() shows it
  {
    std::lock_guard lock(gMu);
    for (size_t i = 0; i < keys.size(); ++i) {
      bool wasPending = gPending.erase(keys[i]) > 0;
      changed |= results[i] ? gPinned.insert(keys[i]).second && !wasPending : wasPending;
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    bool isFresh = std::find(fresh.begin(), fresh.end(), keys[i]) != fresh.end();
    if (results[i] && isFresh) logf("[cli] pinned host route {} via {}", keys[i], gateway);
  }
  if (changed) notifyChanged();
}

}  // namespace detail

Status SnapshotGateway() {
  auto gw = defaultGateway();
  if (!gw) return fail(gw.error());
  {
    std::lock_guard lock(gMu);
    gGateway = *gw;
  }
  logf("[cli] LAN gateway snapshot: {}", *gw);
  return {};
}

Status PinIP(const std::string& address) {
  std::string text = str::trim(address);
  auto addr = ipaddr::parse(text);
  if (!addr) return fail("invalid IP " + str::quote(text));
  if (!addr->is4() && !addr->is4in6()) return {};
  std::string key = addr->unmap().text() + "/32";

  auto pinned = detail::pinGateway();
  if (!pinned) return fail(pinned.error());
  const std::string gateway = *pinned;
  bool wasPinned;
  {
    std::lock_guard lock(gMu);
    wasPinned = gPinned.contains(key);
  }

  // A new key is announced before its route exists, so that a crash record never misses a route
  // that this process added; deleting one that was never added is harmless.
  if (!wasPinned) {
    {
      std::lock_guard lock(gMu);
      gPending.insert(key);
    }
    notifyChanged();
  }
  // The add command runs every time, also for a pinned key: the route may have gone meanwhile.
  Status st = detail::addHostRoute(key, gateway);
  bool changed;  // as Pinned() shows it: a key moving from pending to pinned changes nothing
  {
    std::lock_guard lock(gMu);
    bool wasPending = gPending.erase(key) > 0;
    changed = st ? gPinned.insert(key).second && !wasPending : wasPending;
  }
  if (st && !wasPinned) logf("[cli] pinned host route {} via {}", key, gateway);
  if (changed) notifyChanged();
  return st;
}

Status PinHost(const std::string& host) {
  auto address = HostAddress(host);
  if (!address) return fail(address.error());
  return PinIP(*address);
}

Result<std::string> HostAddress(const std::string& host) {
  std::string h = str::trim(host);
  if (auto hp = ipaddr::splitHostPort(h)) h = hp->host;
  size_t first = h.find_first_not_of("[]");
  h = first == std::string::npos ? "" : h.substr(first, h.find_last_not_of("[]") - first + 1);
  if (h.empty()) return fail("empty peer host");
  if (auto addr = ipaddr::parse(h)) return addr->text();
  auto resolved = resolveFirst(h);
  if (!resolved) return fail(wrap("resolve peer " + str::quote(h), resolved.error()));
  return *resolved;
}

void Clear() {
  // Nothing queued may be added once the routes below are taken: a batch in flight ends first.
  detail::closePinQueue();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(gMu);
    keys.assign(gPinned.begin(), gPinned.end());
    gGateway.clear();
    gPinned.clear();
    gFormerGateway.clear();
    gRejected = false;
  }
  delHostRoutes(keys);
  for (const auto& key : keys) logf("[cli] cleared host route {}", key);
  if (!keys.empty()) notifyChanged();
  detail::reopenPinQueue();
}

Status DeleteHostRoute(const std::string& key) {
  auto r = runCombined(commands().del(withoutMask(key)));
  if (!r) return fail(r.error());
  if (r->status.ok()) return {};
  // "No such process" (ip) and "not in table" (route): someone already removed it.
  const std::string out = str::trim(r->output);
  if (str::contains(out, "No such process") || str::contains(out, "not in table")) return {};
  return fail(Error("route delete: " + r->status.text() + " — " + out));
}

Result<std::string> HostRouteGateway(const std::string& key) {
  const std::string addr = withoutMask(key);
  auto r = runCombined(commands().showHost(addr));
  if (!r) return fail(r.error());
  const std::string out = str::trim(r->output);
  if (r->status.ok()) return commands().hostGatewayIn(out, addr);
  // macOS says so when no route at all matches.
  if (str::contains(out, "not in table")) return std::string();
  return fail(Error("route show: " + r->status.text() + " — " + out));
}

PinnedRoutes Pinned() {
  std::lock_guard lock(gMu);
  std::set<std::string> keys = gPinned;
  keys.insert(gPending.begin(), gPending.end());
  return {gGateway, {keys.begin(), keys.end()}, gFormerGateway, gRejected};
}

namespace {

// Runs one command of the follow table; macOS says "not in table" when the route to change is gone.
struct Outcome {
  Status status;
  bool missing = false;
};
Outcome runRouteCommand(const std::vector<std::string>& argv) {
  auto r = runCombined(argv);
  if (!r) return {fail(r.error())};
  if (r->status.ok()) return {};
  const std::string out = str::trim(r->output);
  return {fail(Error(str::join(argv, " ") + ": " + r->status.text() + " — " + out)),
          str::contains(out, "not in table")};
}

std::vector<std::string> pinnedKeys() {
  std::lock_guard lock(gMu);
  return {gPinned.begin(), gPinned.end()};
}

}  // namespace

size_t Repin(const std::string& gateway) {
  bool wasRejected;
  {
    std::lock_guard lock(gMu);
    wasRejected = gRejected;
    if (gGateway != gateway) {
      gFormerGateway = gGateway;
      gGateway = gateway;
    }
  }
  // Recorded before any route moves: a crash halfway leaves routes via either gateway.
  notifyChanged();
  const auto& follow = detail::followCommands(gTool.load());
  size_t moved = 0;
  for (const auto& key : pinnedKeys()) {
    const std::string addr = withoutMask(key);
    Outcome done;
    if (wasRejected && follow.rejectNeedsDelete) {
      delHostRoute(key);
      done = runRouteCommand(follow.addVia(addr, gateway));
    } else {
      done = runRouteCommand(follow.repoint(addr, gateway));
      if (done.missing) done = runRouteCommand(follow.addVia(addr, gateway));
    }
    if (done.status) {
      ++moved;
    } else {
      logf("[cli] re-pin {}: {}", key, done.status.error().message());
    }
  }
  {
    std::lock_guard lock(gMu);
    gFormerGateway.clear();
    gRejected = false;
  }
  notifyChanged();
  return moved;
}

size_t RejectAll() {
  {
    std::lock_guard lock(gMu);
    gRejected = true;
    gFormerGateway.clear();
  }
  notifyChanged();
  const auto& follow = detail::followCommands(gTool.load());
  size_t made = 0;
  for (const auto& key : pinnedKeys()) {
    const std::string addr = withoutMask(key);
    Outcome done = runRouteCommand(follow.reject(addr));
    if (done.missing) done = runRouteCommand(follow.addReject(addr));
    if (done.status) {
      ++made;
    } else {
      logf("[cli] reject route {}: {}", key, done.status.error().message());
    }
  }
  return made;
}

void SetPinnedHook(std::function<void()> hook) {
  std::lock_guard lock(gMu);
  gHook = std::move(hook);
}

}  // namespace peerroute
