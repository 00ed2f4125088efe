#pragma once
// What a running engine has changed on the system, kept on disk in run/state.json so that a later
// run (or `-cleanup`) can undo it when this engine dies without its teardown: killed, crashed, or
// the power went. The record is rewritten, atomically, every time a clean-up is armed or done, and
// a clean teardown removes it. One engine at a time owns a data directory: run/lock, held for the
// whole run (and by -cleanup), keeps a second one out before it recovers or changes anything.
//
// The record is read as a list of claims, never as instructions: whoever can write the data
// directory can write it. Recovery runs only the wg-quick that tool discovery found, only on this
// data directory's run file (without its hook commands), signals only a process that still runs
// this data directory's relay client, and deletes only host routes that still go via the
// recorded gateway.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/procinfo.h"
#include "dns/dns.h"
#include "firewall/firewall.h"
#include "wireguard/check.h"

namespace runstate {

struct Relay {
  pid_t pid = 0;     // also its process group
  std::string path;  // the client executable
  uint64_t startTime = 0;
  bool operator==(const Relay&) const = default;
};

struct Tunnel {
  std::string conf;     // the run configuration that wg-quick brought up
  std::string wgQuick;  // the wg-quick that did it
  pid_t upPid = 0;      // "wg-quick up" itself while it runs: it goes on when the engine dies
  uint64_t upStartTime = 0;
  bool operator==(const Tunnel&) const = default;
};

struct Record {
  pid_t enginePid = 0;
  procinfo::Identity engine;
  std::string gateway;
  std::vector<std::string> routes;  // "a.b.c.d/32"
  std::string formerGateway;        // routes being moved away from it may still use it
  bool rejected = false;            // the routes are reject routes (no usable gateway)
  uint32_t failMetric = 0;          // each route has an unreachable one of this metric behind it
  std::optional<Relay> relay;
  std::optional<Tunnel> tunnel;
  firewall::Applied protection;  // leak protection: what is, or is about to be, in place
  dns::Applied dns;              // name resolution through the tunnel: the same
  bool operator==(const Record&) const = default;
};

std::string Path(const std::string& dataDir);
// The record in the data directory: nothing when there is none (or an empty file), an error when
// it is damaged.
Result<std::optional<Record>> Load(const std::string& dataDir);
Status Save(const std::string& dataDir, const Record& record);

// The exclusive hold on a data directory; released when the process ends (or the object goes).
class DataDirLock {
 public:
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  ~DataDirLock();

 private:
  friend Result<DataDirLock> LockDataDir(const std::string& dataDir);
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};
// Takes run/lock without waiting. Fails with "another engine is running (pid N)" while another
// process holds it. Children never inherit the hold: a relay left running cannot keep it.
Result<DataDirLock> LockDataDir(const std::string& dataDir);
// The pid of the process that holds run/lock right now, as it wrote it there; nothing when the
// lock is free, missing or names no pid. Takes nothing: a lock found free stays free.
std::optional<pid_t> LockHolder(const std::string& dataDir);

// The record of this process. A call that changes it rewrites the file, atomically, before it
// returns; one that changes nothing writes nothing, and Begin alone writes nothing either, as
// there is nothing to undo yet. Only a record that claims a tunnel is synced to the disk: routes
// and processes are gone after a power loss anyway. Failures to write are logged once.
void Begin(const std::string& dataDir);
void SetRoutes(const std::string& gateway, const std::vector<std::string>& routes,
               const std::string& formerGateway = {}, bool rejected = false, uint32_t failMetric = 0);
void SetRelay(pid_t pid, const std::string& path);
void ClearRelay();
void SetTunnel(const std::string& conf, const std::string& wgQuick);  // before wg-quick up starts
void SetTunnelProcess(pid_t pid);                                     // once it runs
void ClearTunnel();
// Leak protection as it will stand after the next step; written before that step runs. An error
// means the record could not be written, and the step must not run.
Status SetProtection(const firewall::Applied& applied);
void ClearProtection();
// Name resolution through the tunnel, the same way: written before the step runs.
Status SetDNS(const dns::Applied& applied);
void ClearDNS();
// The teardown is over: the record goes, unless a step failed and is still in it; then it stays
// for -cleanup, and the engine says so.
void End();

// wg-quick keeps state beside our tunnel's interface (its nft tables, the rule pair they mark
// packets for) that "wg-quick down" removes only while the interface exists. An interface that
// went with its userspace daemon, or a wg-quick killed halfway, leaves that state steering traffic
// into a table with no route out. Once the interface is gone it is removed here: true when there
// was something to remove. While the interface exists nothing is touched (false): it is its own.
Result<bool> DropWgQuickLeftovers();

// What recovery may run and signal. It comes from this system and this data directory, never
// from the record. A relay client the user gave (-freeturn) is the one exception: the record names
// it, and it is stopped only while the recorded process still runs it and only root can change it.
struct Trusted {
  wireguard::Tools tools;   // as tool discovery found them
  std::string relayClient;  // the relay client that this data directory provisions
};

struct Recovery {
  bool found = false;     // a record (or a leftover tunnel) of another run was there
  bool ok = true;         // every step worked (or there was nothing to do)
  bool damaged = false;   // the record could not be read; it is kept
  pid_t otherEngine = 0;  // that run's engine is still alive: nothing was touched
};

// Undoes what a dead engine left behind, most recent first: the system's resolvers (put back only
// while they are still ours), its "wg-quick up" if that still runs,
// the tunnel (recorded or not: an interface of ours is found by asking wg), the leak protection,
// the relay client, the host routes (those via the recorded gateway or the former one, and reject
// routes). Each step is logged as "[cli] recovered: …", each refusal or failure as
// "[cli] recovery: …". A record whose steps all worked is removed; any other is kept.
Recovery Recover(const std::string& dataDir, const Trusted& trusted);

// Moves a damaged record aside (run/state.json.damaged), so that a new run's record does not
// overwrite what it may still tell a person.
void SetAsideDamaged(const std::string& dataDir);

}  // namespace runstate
