#pragma once
// Name resolution through the tunnel while connected: the key's configuration names resolvers
// that sit behind the tunnel, and the system must ask them, never the LAN's resolver (which would
// see every name, and under blocking answer with a block page). A `Plan` says which resolvers;
// `Choose` decides, purely, how this system takes them; `Apply` puts them in place through
// base/process or by replacing the resolver file, handing the caller an `Applied` record before
// every step, so that the crash record always names what is in place; `Restore` undoes it, and is
// harmless when repeated, so teardown, crash recovery and -cleanup may all run it.
//
// Linux has three ways, found at run time:
//   - systemd-resolved (its stub is what /etc/resolv.conf names): the tunnel's link gets the
//     servers and the routing domain "~.", so every name goes there; `resolvectl revert` undoes it;
//   - resolvconf (it writes /etc/resolv.conf): an entry of its own for the tunnel's interface,
//     at the front ("-m 0 -x", as wg-quick does); `resolvconf -d` undoes it;
//   - else /etc/resolv.conf itself is replaced, and what was there is kept exactly (its text, mode
//     and owner, or the symbolic link and its target) in the record, to be put back. A file that
//     is a mount point (as `ip netns exec` makes it) cannot be renamed over: it is written in place.
//     A copy that someone else writes while connected (a DHCP renewal) is noticed by `Reassert`,
//     kept as the one to restore, and ours is written again: restore puts back the newest one that
//     was not ours, and leaves alone one that is not ours when it comes to restore.
// macOS: a DNS entry of our own service in the dynamic store (scutil), matching every domain, so
// the system resolver asks the tunnel's servers first; removing the entry undoes it. Its command
// text is unit-tested only.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dns {

inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
// macOS: the dynamic-store key of our DNS entry.
inline constexpr std::string_view kScutilKey = "State:/Network/Service/zepra.tunlet/DNS";

enum class Backend { File, Resolvconf, Resolved, Scutil };
std::string_view BackendName(Backend backend);

struct Plan {
  std::string interface;             // the tunnel's interface, "xturn0"
  std::vector<std::string> servers;  // IP literals
  std::vector<std::string> search;   // search domains
};

// Whether the plan's names and addresses are what they claim to be: they end up in a resolver file,
// in resolvconf's input and in scutil's script, where a line break or a blank would add a setting.
Status Validate(const Plan& plan);

// The resolvers and search domains of a WireGuard configuration's DNS settings ("DNS = 10.77.0.1,
// corp.example"): literals are servers, other words search domains, as wg-quick reads them.
Plan FromDNSValues(const std::vector<std::string>& values);

// What the choice is made from on Linux.
struct SystemView {
  bool resolvectl = false;  // on PATH
  bool resolvconf = false;  // on PATH
  std::string linkTarget;   // /etc/resolv.conf is a symbolic link to this; empty: it is not one
  std::string content;      // what /etc/resolv.conf reads as now
};
// systemd-resolved when the resolver file is its stub's (a link into /run/systemd/resolve/, or the
// stub address 127.0.0.53 in it) and resolvectl is there; resolvconf when the file is resolvconf's
// (a link into its run directory, or its header) and the tool is there; else the file itself.
Backend Choose(const SystemView& view);

using Argv = std::vector<std::string>;

// The resolver file text that names `plan`'s servers and search domains.
std::string ResolvConfText(const Plan& plan);
// resolvconf: the entry's name is the one wg-quick uses, so resolvconf's interface order ranks it.
Argv ResolvconfAdd(const std::string& interface);  // the entry text on standard input
Argv ResolvconfDel(const std::string& interface);
std::vector<Argv> ResolvedSet(const Plan& plan);
Argv ResolvedRevert(const std::string& interface);
// macOS: scripts for `scutil` on standard input.
std::string ScutilSet(const Plan& plan);
std::string ScutilRemove();

// A resolver file as it stands, kept exactly.
struct FileState {
  enum class Kind { Missing, File, Symlink };
  Kind kind = Kind::Missing;
  std::string target;   // Symlink
  std::string content;  // File
  mode_t mode = 0644;   // File: permission bits
  uid_t uid = 0;        // File and Symlink
  gid_t gid = 0;
  bool operator==(const FileState&) const = default;
};
// Reads `path` without following a final symbolic link. Damaged reads are errors: a copy that
// could not be read whole must never become what is restored.
Result<FileState> ReadFileState(const std::string& path);
// Makes `path` be `state`: through a new file renamed over it, or written in place when it is a
// mount point that cannot be renamed over.
Status WriteFileState(const std::string& path, const FileState& state);

// What is (or is about to be) in place, in the words restore needs.
struct Applied {
  std::optional<Backend> backend;     // empty: nothing applied
  std::string interface;              // Resolvconf, Resolved: the tunnel's interface
  std::optional<FileState> original;  // File: the newest copy that was not ours
  std::string ours;                   // File: the text we wrote, to tell our copy from another
  bool empty() const { return !backend.has_value(); }
  bool operator==(const Applied&) const = default;
};

jsonx::Json ToJson(const Applied& applied);
Result<Applied> FromJson(const jsonx::Json& value);

// How the system is reached: `prefix` goes before every argument vector (as in firewall::Runner),
// and `resolvConf` is the resolver file (tests give one in a directory of their own).
struct Runner {
  Argv prefix;
  std::string resolvConf = std::string(kResolvConf);
};

// The back-end this system uses (macOS: Scutil), looked at now.
Backend Detect(const Runner& runner = {});

// Called with the record as it will stand after the next step, before that step runs. An error
// stops the apply before the step.
using Recorder = std::function<Status(const Applied&)>;

// Applies `plan` by `backend`. `applied` grows as steps are recorded; after a failure it still names
// everything that may be in place, for Restore.
Status Apply(const Plan& plan, Backend backend, const Runner& runner, const Recorder& record,
             Applied& applied);

// File back-end, while applied: when the resolver file is no longer ours, someone else's copy is
// recorded as the one to restore and ours is written again. True when that happened.
Result<bool> Reassert(const Runner& runner, const Recorder& record, Applied& applied);

// Undoes what `applied` names. The resolver file is put back only while it is still ours; one that
// someone else wrote since is newer than anything recorded, and stays.
Status Restore(const Applied& applied, const Runner& runner = {});

// The nameservers the system had without us: the recorded copy's while the resolver file is ours,
// else the file's own (resolvconf and systemd-resolved keep the LAN's apart from ours).
std::vector<std::string> LANNameservers(const Applied& applied, const Runner& runner = {});

}  // namespace dns
