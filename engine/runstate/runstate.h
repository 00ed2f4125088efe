#pragma once
// What a running engine has changed on the system, kept on disk in run/state.json so that a later
// run (or `-cleanup`) can undo it when this engine dies without its teardown: killed, crashed, or
// the power went. The record is rewritten, atomically, every time a clean-up is armed or done, and
// a clean teardown removes it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/procinfo.h"

namespace runstate {

struct Relay {
  pid_t pid = 0;  // also its process group
  std::string path;  // the client executable
  uint64_t startTime = 0;
};

struct Tunnel {
  std::string conf;     // the run configuration that wg-quick brought up
  std::string wgQuick;  // the wg-quick that did it
};

struct Record {
  pid_t enginePid = 0;
  procinfo::Identity engine;
  std::string gateway;
  std::vector<std::string> routes;  // "a.b.c.d/32"
  std::optional<Relay> relay;
  std::optional<Tunnel> tunnel;
};

std::string Path(const std::string& dataDir);
// The record in the data directory; nothing when there is none or it cannot be read.
std::optional<Record> Load(const std::string& dataDir);
Status Save(const std::string& dataDir, const Record& record);

// The record of this process. Each call rewrites the file; failures to write are logged once.
void Begin(const std::string& dataDir);
void SetRoutes(const std::string& gateway, const std::vector<std::string>& routes);
void SetRelay(pid_t pid, const std::string& path);
void ClearRelay();
void SetTunnel(const std::string& conf, const std::string& wgQuick);
void ClearTunnel();
void End();  // the teardown is complete: the record goes

struct Recovery {
  bool found = false;     // a record of another run was there
  bool ok = true;         // every step worked (or there was nothing to do)
  pid_t otherEngine = 0;  // that run's engine is still alive: nothing was touched
};

// Undoes what the record of a dead engine says it left behind, most recent first: the tunnel, the
// relay client (only if its pid still runs the recorded program), the host routes. Each step is
// logged as "[cli] recovered: …". A record whose steps all worked is removed.
Recovery Recover(const std::string& dataDir);

}  // namespace runstate
