#include "runstate/runstate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/ipaddr.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/trust.h"
#include "peerroute/peerroute.h"
#include "wireguard/tunnel.h"

namespace runstate {
namespace {

using jsonx::Json;

// The record of this process, mirrored to disk on every change. Each write is finished before the
// change it announces is made, so one that would write what the file holds already is left out.
std::mutex gMu;
std::string gDataDir;
Record gRecord;
Record gWritten;  // what the file holds, as far as this process wrote it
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
  if (!r.formerGateway.empty()) j["former_gateway"] = r.formerGateway;
  if (r.rejected) j["rejected"] = true;
  if (r.failMetric != 0) j["fail_metric"] = r.failMetric;
  if (r.relay) {
    j["relay"] = Json{{"pid", r.relay->pid}, {"path", r.relay->path}, {"start_time", r.relay->startTime}};
  }
  if (r.tunnel) {
    j["tunnel"] = Json{{"conf", r.tunnel->conf},
                       {"wg_quick", r.tunnel->wgQuick},
                       {"up_pid", r.tunnel->upPid},
                       {"up_start_time", r.tunnel->upStartTime}};
  }
  if (!r.protection.empty()) j["protection"] = firewall::ToJson(r.protection);
  if (!r.dns.empty()) j["dns"] = dns::ToJson(r.dns);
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
  // Written only while the routes move or are rejected; a record without them has neither.
  if (auto st = jsonx::getString(j, "former_gateway", r.formerGateway); !st) return fail(st.error());
  if (auto st = jsonx::getBool(j, "rejected", r.rejected); !st) return fail(st.error());
  // Written only where the routes have fail routes behind them.
  int64_t failMetric = 0;
  if (auto st = jsonx::getInt(j, "fail_metric", failMetric); !st) return fail(st.error());
  if (failMetric < 0 || failMetric > UINT32_MAX) return fail("run state: fail_metric out of range");
  r.failMetric = static_cast<uint32_t>(failMetric);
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
    int64_t pid = 0, start = 0;
    if (auto st = jsonx::getInt(*tunnel, "up_pid", pid); !st) return fail(st.error());
    if (auto st = jsonx::getInt(*tunnel, "up_start_time", start); !st) return fail(st.error());
    t.upPid = static_cast<pid_t>(pid);
    t.upStartTime = static_cast<uint64_t>(start);
    r.tunnel = t;
  }
  if (const Json* protection = jsonx::member(j, "protection")) {
    auto applied = firewall::FromJson(*protection);
    if (!applied) return fail(applied.error());
    r.protection = *applied;
  }
  if (const Json* resolvers = jsonx::member(j, "dns")) {
    auto applied = dns::FromJson(*resolvers);
    if (!applied) return fail(applied.error());
    r.dns = *applied;
  }
  return r;
}

Status save(const std::string& dataDir, const Record& record, files::Durability durability) {
  if (auto st = files::mkdirAll(files::join(dataDir, "run"), 0755); !st) return st;
  return files::writeAtomic(Path(dataDir), jsonx::encodeIndented(toJson(record)), 0600, durability);
}

// Host routes and processes do not outlive the system: after a power loss nothing of them is left
// to undo, so a record of only those need not wait for the disk, only be whole for the next run
// after this engine dies. The tunnel's configuration file does outlive it: from the moment a
// tunnel is claimed until that claim is written away, every write is synced, so that no later
// write can lose the claim either.
files::Durability durabilityFor(const Record& next, const Record& written) {
  return next.tunnel || written.tunnel ? files::Durability::Synced : files::Durability::Unsynced;
}

// Call with gMu held.
void persistLocked() {
  if (!gActive || gWritten == gRecord) return;
  auto st = save(gDataDir, gRecord, durabilityFor(gRecord, gWritten));
  if (st) {
    gWritten = gRecord;
    return;
  }
  // gWritten still says what the file holds: the next change tries again.
  if (!gWriteWarned) {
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

bool leftSomething(const Record& r) {
  return r.tunnel || r.relay || !r.routes.empty() || !r.protection.empty() || !r.dns.empty();
}

bool stillRuns(pid_t pid, uint64_t startTime, const std::string& program) {
  return procinfo::runsProgram(pid, startTime, program);
}

// Ends a process group whose leader is still the very process that was recorded: a pid the
// system has given to another program is never signalled. SIGTERM first, so that the program can
// undo its own work, then SIGKILL. With `leaderFirst` the SIGTERM goes to the leader alone: wg-quick
// removes a half-made interface and its rules only while the helpers it asks (wg, the userspace
// daemon) still answer, and they share its group.
bool stopGroup(pid_t pid, uint64_t startTime, const std::string& program, bool leaderFirst = false) {
  auto stopped = proc::terminateGroup(pid, [&] { return stillRuns(pid, startTime, program); },
                                      {.first = SIGTERM,
                                       .firstToChildOnly = leaderFirst,
                                       .grace = std::chrono::seconds(5),
                                       .killWait = std::chrono::seconds(2)});
  return stopped != proc::Stopped::Stuck;
}

// A "wg-quick up" that outlived its engine would finish its work after the recovery: stopped first.
// Its own undoing seldom gets far: nobody reads its output any more, and the first line it writes
// ends it (SIGPIPE), before it has deleted the rules it added. So the routing table those rules
// point at is read first, while the interface still answers, and given back in `table` (0: none).
bool recoverBringUp(const Tunnel& t, const std::string& wgQuick, uint32_t& table) {
  if (t.upPid <= 0 || wgQuick.empty() || !stillRuns(t.upPid, t.upStartTime, wgQuick)) return true;
  table = firewall::TunnelTable(std::string(wireguard::kTunnelName)).value_or(0);
  if (!stopGroup(t.upPid, t.upStartTime, wgQuick, true)) {
    logf("[cli] recovery: wg-quick up pid {} does not end", t.upPid);
    return false;
  }
  logf("[cli] recovered: stopped wg-quick up pid {}", t.upPid);
  return true;
}

// `table`: the routing table of a wg-quick up that was stopped halfway, or 0. Its rules are found
// through it when wg-quick had not yet made the nft tables that would name it.
bool recoverWgQuickLeftovers(uint32_t table) {
  const std::string tunnel(wireguard::kTunnelName);
  auto dropped = DropWgQuickLeftovers();
  if (!dropped) {
    logf("[cli] recovery: wg-quick's leftovers of {}: {}", tunnel, dropped.error().message());
    return false;
  }
  if (*dropped) logf("[cli] recovered: removed wg-quick's nft tables and rules of {}", tunnel);
  if (table == 0 || netif::exists(wireguard::InterfaceName(tunnel))) return true;
  if (auto st = firewall::DropTunnelRules(table); !st) {
    logf("[cli] recovery: wg-quick's rules of {}: {}", tunnel, st.error().message());
    return false;
  }
  logf("[cli] recovered: no rule of wg-quick's for routing table {} is left", table);
  return true;
}

bool recoverTunnel(const std::optional<Tunnel>& recorded, const std::string& dataDir, const Trusted& trusted,
                   bool& found) {
  bool ok = true;
  uint32_t stoppedTable = 0;
  const std::string runConf = wireguard::RunConfPath(dataDir);
  if (recorded) {
    if (trusted.tools.WGQuick.empty()) {
      logf("[cli] recovery: tunnel of {}: wg-quick is not installed here", recorded->conf);
      return false;
    }
    if (recorded->conf != runConf) {
      logf("[cli] recovery: recorded tunnel configuration {} is not {}: not used", recorded->conf, runConf);
      ok = false;
    }
    if (!recorded->wgQuick.empty() && recorded->wgQuick != trusted.tools.WGQuick) {
      logf("[cli] recovery: recorded wg-quick {} is not the one found here ({}): not run", recorded->wgQuick,
           trusted.tools.WGQuick);
    }
    ok = recoverBringUp(*recorded, trusted.tools.WGQuick, stoppedTable) && ok;
  }
  auto leftover = wireguard::DownLeftover(trusted.tools, dataDir);
  if (!leftover) {
    logf("[cli] recovery: tunnel {}: {}", wireguard::kTunnelName, leftover.error().message());
    return false;
  }
  if (*leftover) {
    found = true;
    logf("[cli] recovered: wg-quick down {}", runConf);
  } else if (recorded) {
    logf("[cli] recovered: tunnel of {} was already down", runConf);
    wireguard::RemoveRunConf(dataDir);
    ok = recoverWgQuickLeftovers(stoppedTable) && ok;
  }
  return ok;
}

// Why the recorded relay client may not be stopped by root, or nothing when it may: the data
// directory's own client, or one the user gave (-freeturn) that, like any program root runs, no
// other user can change, wherever it lives.
std::optional<std::string> relayRefusal(const Relay& relay, const Trusted& trusted) {
  if (relay.path == trusted.relayClient) return std::nullopt;
  const std::string foreign = "recorded relay client " + relay.path + " is not " + trusted.relayClient;
  if (relay.path.empty() || relay.path.front() != '/') return foreign;
  if (auto safe = trust::rootOnly(relay.path); !safe) return foreign + " and " + safe.error().message();
  return std::nullopt;
}

// Ends the relay client's process group, but only while it runs the recorded client, started at
// the recorded time.
bool recoverRelay(const Relay& relay, const Trusted& trusted) {
  auto now = procinfo::identify(relay.pid);
  if (!now || now->startTime != relay.startTime) {
    logf("[cli] recovered: relay client pid {} is already gone", relay.pid);
    return true;
  }
  if (auto refusal = relayRefusal(relay, trusted)) {
    logf("[cli] recovery: {}: pid {} not signalled", *refusal, relay.pid);
    return false;
  }
  // The process the record names is alive, but nothing shows that it is our client.
  if (!stillRuns(relay.pid, relay.startTime, relay.path)) {
    logf("[cli] recovery: pid {} does not run {}: not signalled", relay.pid, relay.path);
    return false;
  }
  if (!stopGroup(relay.pid, relay.startTime, relay.path)) {
    logf("[cli] recovery: relay client pid {} does not end", relay.pid);
    return false;
  }
  logf("[cli] recovered: stopped relay client pid {} ({})", relay.pid, relay.path);
  return true;
}

// The rules go after the tunnel: until then a dead tunnel's traffic still meets them. wg-quick
// down removes its own ip rules only while the interface exists; those of an interface that died
// first are removed here, with the blackhole route that kept them from leaking.
bool recoverProtection(const firewall::Applied& applied) {
  bool ok = true;
  if (applied.blackholeTable != 0 && !netif::exists(std::string(wireguard::kTunnelName))) {
    if (auto st = firewall::DropTunnelRules(applied.blackholeTable); !st) {
      logf("[cli] recovery: {}", st.error().message());
      ok = false;
    }
  }
  if (auto st = firewall::Remove(applied); !st) {
    logf("[cli] recovery: leak protection: {}", st.error().message());
    return false;
  }
  logf("[cli] recovered: removed leak protection");
  return ok;
}

// The resolvers go first: the system must not go on asking a tunnel that is about to go.
bool recoverDNS(const dns::Applied& applied) {
  if (auto st = dns::Restore(applied); !st) {
    logf("[cli] recovery: DNS settings: {}", st.error().message());
    return false;
  }
  logf("[cli] recovered: restored the system's DNS settings");
  return true;
}

// Deletes each recorded host route that still goes via the recorded gateway (or the one the
// routes were leaving), or that is a reject route, which only we make for these addresses; a route
// that now goes elsewhere belongs to someone else and stays.
bool recoverRoutes(const Record& record) {
  const std::string& gateway = record.gateway;
  bool ok = true;
  for (const auto& key : record.routes) {
    auto address = ipaddr::parse(key.ends_with("/32") ? key.substr(0, key.size() - 3) : "");
    if (!address || !address->is4() || gateway.empty()) {
      logf("[cli] recovery: host route {} via {}: not a host route of ours", str::quote(key),
           str::quote(gateway));
      ok = false;
      continue;
    }
    auto via = peerroute::HostRouteGateway(key);
    if (!via) {
      logf("[cli] recovery: host route {}: {}", key, via.error().message());
      ok = false;
      continue;
    }
    if (via->empty()) {
      logf("[cli] recovered: host route {} is already gone", key);
      continue;
    }
    if (*via != gateway && *via != peerroute::kRejected &&
        (record.formerGateway.empty() || *via != record.formerGateway)) {
      logf("[cli] recovered: host route {} now goes via {}, not {}: left alone", key, *via, gateway);
      continue;
    }
    if (auto st = peerroute::DeleteHostRoute(key); !st) {
      logf("[cli] recovery: delete host route {}: {}", key, st.error().message());
      ok = false;
      continue;
    }
    logf("[cli] recovered: deleted {} {}", *via == peerroute::kRejected ? "reject route" : "host route", key);
  }
  // The fail routes behind the pins go last: until its pin is gone, each still keeps its address
  // from looping into a tunnel that may still be there. Only we make routes of this kind.
  for (const auto& key : record.failMetric == 0 ? std::vector<std::string>() : record.routes) {
    if (!key.ends_with("/32") || !ipaddr::parse(key.substr(0, key.size() - 3))) continue;
    if (auto st = peerroute::DeleteFailRoute(key, record.failMetric); !st) {
      logf("[cli] recovery: delete fail route {}: {}", key, st.error().message());
      ok = false;
      continue;
    }
  }
  return ok;
}

}  // namespace

Result<bool> DropWgQuickLeftovers() {
  const std::string tunnel(wireguard::kTunnelName);
  if (netif::exists(wireguard::InterfaceName(tunnel))) return false;
  return firewall::DropWgQuickLeftovers(tunnel);
}

std::string Path(const std::string& dataDir) {
  return files::join(files::join(dataDir, "run"), "state.json");
}

Result<std::optional<Record>> Load(const std::string& dataDir) {
  auto text = files::read(Path(dataDir));
  if (!text) {
    if (files::isNotExist(text.error())) return std::optional<Record>();
    return fail(text.error());
  }
  // What a power loss leaves of a record that was not synced: it named only routes and processes,
  // which the loss took with it.
  if (text->empty()) return std::optional<Record>();
  auto json = jsonx::parse(*text);
  if (!json) return fail(json.error());
  auto record = fromJson(*json);
  if (!record) return fail(record.error());
  return std::optional<Record>(*record);
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock> LockDataDir(const std::string& dataDir) {
  const std::string dir = files::join(dataDir, "run");
  if (auto st = files::mkdirAll(dir, 0755); !st) return fail(st.error());
  const std::string path = files::join(dir, "lock");
  // Never through a link: the pid written below must land in this file and nowhere else.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open " + path + ": " + errnoText(errno), errno));
  DataDirLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(Error::fromErrno("lock " + path + ": " + errnoText(errno), errno));
    // The holder writes its pid right after it took the lock: give it a moment to.
    std::string holder;
    for (int i = 0; i < 20 && holder.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      holder = n > 0 ? str::trim(std::string(buf, static_cast<size_t>(n))) : "";
    }
    if (holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos) {
      return fail("another engine is running with the data directory " + dataDir);
    }
    return fail("another engine is running (pid " + holder + ")");
  }
  // Only a message for the one that loses the race; the lock itself is the flock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

std::optional<pid_t> LockHolder(const std::string& dataDir) {
  const std::string path = files::join(files::join(dataDir, "run"), "lock");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder;
  // A shared hold is refused exactly while an engine holds its exclusive one; one that is granted
  // is given back at once.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const std::string text = n > 0 ? str::trim(std::string(buf, static_cast<size_t>(n))) : "";
    if (auto pid = str::parseUnsigned(text, std::numeric_limits<pid_t>::max()))
      holder = static_cast<pid_t>(*pid);
  }
  ::close(fd);
  return holder;
}

Status Save(const std::string& dataDir, const Record& record) {
  return save(dataDir, record, files::Durability::Synced);
}

void Begin(const std::string& dataDir) {
  std::lock_guard lock(gMu);
  gDataDir = dataDir;
  gRecord = Record{};
  gRecord.enginePid = ::getpid();
  gRecord.engine = procinfo::identify(::getpid()).value_or(procinfo::Identity{});
  gActive = true;
  // Nothing to undo yet: the first change writes the record.
  gWritten = gRecord;
}

void SetRoutes(const std::string& gateway, const std::vector<std::string>& routes,
               const std::string& formerGateway, bool rejected, uint32_t failMetric) {
  update([&](Record& r) {
    r.failMetric = failMetric;
    // Clear forgets the gateway as it empties the set; keep the last one known for the record.
    if (!gateway.empty()) r.gateway = gateway;
    r.routes = routes;
    r.formerGateway = formerGateway;
    r.rejected = rejected;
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
  update([&](Record& r) { r.tunnel = Tunnel{conf, wgQuick, 0, 0}; });
}

void SetTunnelProcess(pid_t pid) {
  auto identity = procinfo::identify(pid);
  update([&](Record& r) {
    if (!r.tunnel || !identity) return;
    r.tunnel->upPid = pid;
    r.tunnel->upStartTime = identity->startTime;
  });
}

void ClearTunnel() {
  update([](Record& r) { r.tunnel.reset(); });
}

Status SetProtection(const firewall::Applied& applied) {
  std::lock_guard lock(gMu);
  gRecord.protection = applied;
  if (!gActive) return {};
  return Save(gDataDir, gRecord);
}

void ClearProtection() {
  update([](Record& r) { r.protection = {}; });
}

Status SetDNS(const dns::Applied& applied) {
  std::lock_guard lock(gMu);
  gRecord.dns = applied;
  if (!gActive) return {};
  return Save(gDataDir, gRecord);
}

void ClearDNS() {
  update([](Record& r) { r.dns = {}; });
}

void End() {
  std::lock_guard lock(gMu);
  if (!gActive) return;
  gActive = false;
  if (leftSomething(gRecord)) {
    logf("[cli] not everything could be undone; {} keeps what is left for -cleanup", Path(gDataDir));
    return;
  }
  (void)files::removeIfExists(Path(gDataDir));
}

void SetAsideDamaged(const std::string& dataDir) {
  const std::string path = Path(dataDir);
  if (::rename(path.c_str(), (path + ".damaged").c_str()) == 0) {
    logf("[cli] recovery: the unreadable record is kept as {}.damaged", path);
  }
}

Recovery Recover(const std::string& dataDir, const Trusted& trusted) {
  Recovery out;
  auto loaded = Load(dataDir);
  std::optional<Record> record;
  if (!loaded) {
    // Whatever it recorded may still be in place; only the tunnel can still be found without it.
    logf("[cli] recovery: {} cannot be read ({}); it is kept, and what it recorded may still be in place",
         Path(dataDir), loaded.error().message());
    out.found = true;
    out.damaged = true;
    out.ok = false;
  } else {
    record = *loaded;
  }
  if (record && record->enginePid != ::getpid() &&
      procinfo::isSameProcess(record->enginePid, record->engine)) {
    out.otherEngine = record->enginePid;
    return out;
  }
  if (record) out.found = true;
  if (record && !record->dns.empty()) out.ok = recoverDNS(record->dns) && out.ok;
  out.ok = recoverTunnel(record ? record->tunnel : std::nullopt, dataDir, trusted, out.found) && out.ok;
  if (record && !record->protection.empty()) out.ok = recoverProtection(record->protection) && out.ok;
  if (record && record->relay) out.ok = recoverRelay(*record->relay, trusted) && out.ok;
  if (record) out.ok = recoverRoutes(*record) && out.ok;
  if (record && out.ok) (void)files::removeIfExists(Path(dataDir));
  return out;
}

}  // namespace runstate
