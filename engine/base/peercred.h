#pragma once
// Who is at the other end of a local (unix-domain) socket, as the kernel recorded it when the peer
// connected: its user, its group and its supplementary groups. The peer cannot lie about these, and
// changing its rights later does not change what was recorded, so an access decision made from
// them at accept time holds for the whole connection. Linux answers through SO_PEERCRED and
// SO_PEERGROUPS, macOS through LOCAL_PEERCRED (getpeereid gives the same user and group there,
// but not the supplementary groups).
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace peercred {

struct Credentials {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
  bool inGroup(gid_t group) const;
};

Result<Credentials> ofPeer(int socketFd);

// The group's id: its name looked up in the group database, or a number as it stands.
Result<gid_t> groupId(const std::string& nameOrNumber);

// The absolute path of the running executable, with symbolic links resolved.
Result<std::string> selfExecutable();

}  // namespace peercred
