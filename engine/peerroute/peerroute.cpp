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
#include "peerroute/batch.h"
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

// What one step of a batch said: nothing when it worked.
struct StepResult {
  bool ok = true;
  std::string status;  // "exit status 2"
  std::string said;    // its message
};

StepResult stepResult(const Result<proc::RunResult>& r) {
  if (!r) return {false, r.error().message(), ""};
  if (r->status.ok()) return {};
  return {false, r->status.text(), str::trim(r->output)};
}

proc::Options routeOptions(std::vector<std::string> argv) {
  proc::Options opts;
  opts.argv = std::move(argv);
  opts.env = proc::environWith({"LC_ALL=C"});  // "File exists", "No such process" in these words
  opts.out = proc::Output::Pipe;
  return opts;
}

// Runs each command, all started before the first is waited for.
std::vector<StepResult> runTogether(const std::vector<std::vector<std::string>>& commands) {
  std::vector<Result<std::shared_ptr<proc::Child>>> children;
  for (const auto& argv : commands) children.push_back(proc::spawn(routeOptions(argv)));
  std::vector<StepResult> out;
  for (auto& child : children) {
    if (!child) {
      out.push_back({false, child.error().message(), ""});
      continue;
    }
    std::string output = proc::readAll((*child)->outputFd());
    auto status = (*child)->wait();
    out.push_back(status.ok() ? StepResult{} : StepResult{false, status.text(), str::trim(output)});
  }
  return out;
}

bool missing(const StepResult& r) {
  return !r.ok && str::contains(r.said, "not in table");
}

// Runs a batch: one process where the tool has a batch mode (and it turns out to run), else each
// step on its own. A step whose command found no route to change runs its fallback instead.
std::vector<StepResult> runBatch(const RouteBatch& batch) {
  const auto& cmds = commands();
  if (!batch.batchArgv.empty()) {
    std::string input;
    for (const auto& step : batch.steps) input += cmds.lineOf(step.argv);
    auto run = proc::run(routeOptions(batch.batchArgv), input);
    if (run && run->status.ok()) return std::vector<StepResult>(batch.steps.size());
    // Failed lines are named; a tool that names none has no batch mode, and the steps go one by one.
    if (run) {
      if (auto messages = cmds.batchMessages(run->output, batch.steps.size())) {
        std::vector<StepResult> out;
        for (const auto& message : *messages) {
          out.push_back(message.empty() ? StepResult{} : StepResult{false, run->status.text(), message});
        }
        return out;
      }
    }
  }
  std::vector<StepResult> out;
  if (batch.together) {
    std::vector<std::vector<std::string>> first;
    for (const auto& step : batch.steps) first.push_back(step.argv);
    out = runTogether(first);
    std::vector<std::vector<std::string>> again;
    std::vector<size_t> which;
    for (size_t i = 0; i < out.size(); ++i) {
      if (missing(out[i]) && !batch.steps[i].ifMissing.empty()) {
        again.push_back(batch.steps[i].ifMissing);
        which.push_back(i);
      }
    }
    auto retried = runTogether(again);
    for (size_t i = 0; i < which.size(); ++i) out[which[i]] = retried[i];
    return out;
  }
  for (const auto& step : batch.steps) {
    StepResult r = stepResult(proc::run(routeOptions(step.argv)));
    if (missing(r) && !step.ifMissing.empty()) r = stepResult(proc::run(routeOptions(step.ifMissing)));
    out.push_back(r);
  }
  return out;
}

// Whether every step of key `key` that is not about its fail route worked; the first failure.
const StepResult* keyFailure(const RouteBatch& batch, const std::vector<StepResult>& results, size_t key,
                             bool (*accepted)(const StepResult&)) {
  for (size_t i = 0; i < batch.steps.size(); ++i) {
    if (batch.steps[i].key != key || batch.steps[i].failRoute) continue;
    if (!results[i].ok && !(accepted && accepted(results[i]))) return &results[i];
  }
  return nullptr;
}

// A route that is already there counts as pinned.
bool alreadyThere(const StepResult& r) {
  return str::contains(r.said, "File exists");
}

// Deletes the routes of `keys`, fail routes included. Whether each one went is not asked: a route
// that someone else removed is as good as deleted.
void delHostRoutes(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  (void)runBatch(PlanUnpins(gTool.load(), keys, FailMetric(gTool.load())));
}

}  // namespace

namespace detail {

std::vector<Status> addHostRoutes(const std::vector<std::string>& keys, const std::string& gateway) {
  const RouteBatch batch = PlanPins(gTool.load(), keys, gateway);
  const auto results = runBatch(batch);
  std::vector<Status> out;
  std::vector<std::string> stray;  // fail routes made for a pin that failed
  for (size_t k = 0; k < keys.size(); ++k) {
    if (const StepResult* failed = keyFailure(batch, results, k, alreadyThere)) {
      out.push_back(fail(Error("route add: " + failed->status + " — " + failed->said)));
    } else {
      out.emplace_back();
    }
    for (size_t i = 0; i < batch.steps.size(); ++i) {
      if (batch.steps[i].key != k || !batch.steps[i].failRoute) continue;
      if (!out.back()) {
        if (results[i].ok) stray.push_back(keys[k]);
      } else if (!results[i].ok) {
        logf("[cli] fail route {}: {} — {}", keys[k], results[i].status, results[i].said);
      }
    }
  }
  // A key that was pinned before keeps its fail route; another must not leave one behind.
  {
    std::lock_guard lock(gMu);
    std::erase_if(stray, [](const std::string& key) { return gPinned.contains(key); });
  }
  if (!stray.empty()) {
    const auto& cmds = commands();
    RouteBatch undo;
    for (size_t k = 0; k < stray.size(); ++k)
      undo.steps.push_back({k, cmds.delFail(withoutMask(stray[k])), {}, true});
    if (cmds.batch && undo.steps.size() > 1) undo.batchArgv = cmds.batch();
    (void)runBatch(undo);
  }
  return out;
}

}  // namespace detail

namespace {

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
  Status st = detail::addHostRoutes({key}, gateway).front();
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

Status DeleteFailRoute(const std::string& key, uint32_t metric) {
  const auto& cmds = commands();
  if (metric == 0) return {};
  if (metric != cmds.failMetric)
    return fail(Error("fail routes of metric " + std::to_string(metric) + " are not this tool's"));
  auto r = runCombined(cmds.delFail(withoutMask(key)));
  if (!r) return fail(r.error());
  if (r->status.ok()) return {};
  const std::string out = str::trim(r->output);
  if (str::contains(out, "No such process")) return {};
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
  return {gGateway, {keys.begin(), keys.end()}, gFormerGateway, gRejected, FailMetric(gTool.load())};
}

namespace {

std::vector<std::string> pinnedKeys() {
  std::lock_guard lock(gMu);
  return {gPinned.begin(), gPinned.end()};
}

// How many keys of `batch` ended where it took them; each other one is logged as `what`.
size_t settled(const RouteBatch& batch, const std::vector<StepResult>& results,
               const std::vector<std::string>& keys, std::string_view what) {
  size_t done = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (const StepResult* failed = keyFailure(batch, results, k, nullptr)) {
      logf("[cli] {} {}: {} — {}", what, keys[k], failed->status, failed->said);
    } else {
      ++done;
    }
  }
  return done;
}

}  // namespace

size_t Repin(const std::string& gateway) {
  return Repin(gateway, pinnedKeys());
}

size_t Repin(const std::string& gateway, const std::vector<std::string>& keys) {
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
  const RouteBatch batch = PlanRepins(gTool.load(), keys, gateway, wasRejected);
  const size_t moved = settled(batch, runBatch(batch), keys, "re-pin");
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
  const auto keys = pinnedKeys();
  const RouteBatch batch = PlanRejects(gTool.load(), keys);
  return settled(batch, runBatch(batch), keys, "reject route");
}

void SetPinnedHook(std::function<void()> hook) {
  std::lock_guard lock(gMu);
  gHook = std::move(hook);
}

}  // namespace peerroute
