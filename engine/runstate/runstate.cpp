#include "runstate/runstate.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "peerroute/peerroute.h"

namespace runstate {
namespace {

using jsonx::Json;

// The record of this process, mirrored to disk on every change.
std::mutex gMu;
std::string gDataDir;
Record gRecord;
bool gActive = false;
bool gWriteWarned = false;

Json identityJson(pid_t pid, const procinfo::Identity& id) {
  Json j = Json::object();
  j["pid"] = pid;
  j["executable"] = id.executable;
  j["start_time"] = id.startTime;
  return j;
}

Status readIdentity(const Json& j, pid_t& pid, procinfo::Identity& id) {
  int64_t p = 0, start = 0;
  if (auto r = jsonx::getInt(j, "pid", p); !r) return r;
  if (auto r = jsonx::getString(j, "executable", id.executable); !r) return r;
  if (auto r = jsonx::getInt(j, "start_time", start); !r) return r;
  pid = static_cast<pid_t>(p);
  id.startTime = static_cast<uint64_t>(start);
  return {};
}

Json toJson(const Record& r) {
  Json j = Json::object();
  j["engine"] = identityJson(r.enginePid, r.engine);
  j["gateway"] = r.gateway;
  j["routes"] = r.routes;
  if (r.relay) {
    j["relay"] = Json{{"pid", r.relay->pid}, {"path", r.relay->path}, {"start_time", r.relay->startTime}};
  }
  if (r.tunnel) j["tunnel"] = Json{{"conf", r.tunnel->conf}, {"wg_quick", r.tunnel->wgQuick}};
  return j;
}

Result<Record> fromJson(const Json& j) {
  Record r;
  if (auto st = jsonx::expectObject(j, "run state"); !st) return fail(st.error());
  if (const Json* engine = jsonx::member(j, "engine")) {
    if (auto st = readIdentity(*engine, r.enginePid, r.engine); !st) return fail(st.error());
  }
  if (auto st = jsonx::getString(j, "gateway", r.gateway); !st) return fail(st.error());
  if (auto st = jsonx::getStringList(j, "routes", r.routes); !st) return fail(st.error());
  if (const Json* relay = jsonx::member(j, "relay")) {
    Relay rel;
    int64_t pid = 0, start = 0;
    if (auto st = jsonx::getInt(*relay, "pid", pid); !st) return fail(st.error());
    if (auto st = jsonx::getString(*relay, "path", rel.path); !st) return fail(st.error());
    if (auto st = jsonx::getInt(*relay, "start_time", start); !st) return fail(st.error());
    rel.pid = static_cast<pid_t>(pid);
    rel.startTime = static_cast<uint64_t>(start);
    r.relay = rel;
  }
  if (const Json* tunnel = jsonx::member(j, "tunnel")) {
    Tunnel t;
    if (auto st = jsonx::getString(*tunnel, "conf", t.conf); !st) return fail(st.error());
    if (auto st = jsonx::getString(*tunnel, "wg_quick", t.wgQuick); !st) return fail(st.error());
    r.tunnel = t;
  }
  return r;
}

// Call with gMu held.
void persistLocked() {
  if (!gActive) return;
  if (auto st = Save(gDataDir, gRecord); !st && !gWriteWarned) {
    gWriteWarned = true;
    logf("[cli] run state: {} (a crash could not be cleaned up after)", st.error().message());
  }
}

template <class Fn>
void update(Fn&& change) {
  std::lock_guard lock(gMu);
  change(gRecord);
  persistLocked();
}

// wg-quick down of a tunnel that a dead engine brought up.
bool recoverTunnel(const Tunnel& t) {
  std::string wgQuick = t.wgQuick.empty() ? "wg-quick" : t.wgQuick;
  auto run = proc::run({.argv = {wgQuick, "down", t.conf}, .out = proc::Output::Pipe});
  Status st = run ? run->asStatus() : Status(fail(run.error()));
  if (st) {
    logf("[cli] recovered: wg-quick down {}", t.conf);
    return true;
  }
  if (run && str::contains(run->output, "is not a WireGuard interface")) {
    logf("[cli] recovered: tunnel of {} was already down", t.conf);
    return true;
  }
  logf("[cli] recovery: wg-quick down {}: {} — {}", t.conf, st.error().message(),
       run ? str::trim(run->output) : "");
  return false;
}

bool stillRuns(const Relay& relay) { return procinfo::runsProgram(relay.pid, relay.startTime, relay.path); }

bool waitGone(const Relay& relay, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (stillRuns(relay)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Ends the relay client's process group, but only while its pid still names the very process
// that was recorded: a pid the system has given to another program is never signalled.
bool recoverRelay(const Relay& relay) {
  if (!stillRuns(relay)) {
    logf("[cli] recovered: relay client pid {} is already gone", relay.pid);
    return true;
  }
  ::killpg(relay.pid, SIGTERM);
  if (!waitGone(relay, std::chrono::seconds(3))) {
    ::killpg(relay.pid, SIGKILL);
    if (!waitGone(relay, std::chrono::seconds(2))) {
      logf("[cli] recovery: relay client pid {} does not end", relay.pid);
      return false;
    }
  }
  logf("[cli] recovered: stopped relay client pid {} ({})", relay.pid, relay.path);
  return true;
}

bool recoverRoutes(const std::vector<std::string>& routes) {
  bool ok = true;
  for (const auto& key : routes) {
    if (auto st = peerroute::DeleteHostRoute(key); !st) {
      logf("[cli] recovery: delete host route {}: {}", key, st.error().message());
      ok = false;
      continue;
    }
    logf("[cli] recovered: deleted host route {}", key);
  }
  return ok;
}

}  // namespace

std::string Path(const std::string& dataDir) { return files::join(files::join(dataDir, "run"), "state.json"); }

std::optional<Record> Load(const std::string& dataDir) {
  auto text = files::read(Path(dataDir));
  if (!text) return std::nullopt;
  auto json = jsonx::parse(*text);
  if (!json) return std::nullopt;
  auto record = fromJson(*json);
  if (!record) return std::nullopt;
  return *record;
}

Status Save(const std::string& dataDir, const Record& record) {
  if (auto st = files::mkdirAll(files::join(dataDir, "run"), 0755); !st) return st;
  return files::writeAtomic(Path(dataDir), jsonx::encodeIndented(toJson(record)), 0600);
}

void Begin(const std::string& dataDir) {
  std::lock_guard lock(gMu);
  gDataDir = dataDir;
  gRecord = Record{};
  gRecord.enginePid = ::getpid();
  gRecord.engine = procinfo::identify(::getpid()).value_or(procinfo::Identity{});
  gActive = true;
  persistLocked();
}

void SetRoutes(const std::string& gateway, const std::vector<std::string>& routes) {
  update([&](Record& r) {
    // Clear forgets the gateway as it empties the set; keep the last one known for the record.
    if (!gateway.empty()) r.gateway = gateway;
    r.routes = routes;
  });
}

void SetRelay(pid_t pid, const std::string& path) {
  auto identity = procinfo::identify(pid);
  update([&](Record& r) {
    if (identity) r.relay = Relay{pid, path, identity->startTime};
  });
}

void ClearRelay() {
  update([](Record& r) { r.relay.reset(); });
}

void SetTunnel(const std::string& conf, const std::string& wgQuick) {
  update([&](Record& r) { r.tunnel = Tunnel{conf, wgQuick}; });
}

void ClearTunnel() {
  update([](Record& r) { r.tunnel.reset(); });
}

void End() {
  std::lock_guard lock(gMu);
  if (!gActive) return;
  gActive = false;
  (void)files::removeIfExists(Path(gDataDir));
}

Recovery Recover(const std::string& dataDir) {
  Recovery out;
  auto record = Load(dataDir);
  if (!record) return out;
  if (record->enginePid != ::getpid() && procinfo::isSameProcess(record->enginePid, record->engine)) {
    out.otherEngine = record->enginePid;
    return out;
  }
  out.found = true;
  if (record->tunnel) out.ok = recoverTunnel(*record->tunnel) && out.ok;
  if (record->relay) out.ok = recoverRelay(*record->relay) && out.ok;
  out.ok = recoverRoutes(record->routes) && out.ok;
  if (out.ok) (void)files::removeIfExists(Path(dataDir));
  return out;
}

}  // namespace runstate
