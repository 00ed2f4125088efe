/*
 * Reads a socket peer's identity from the kernel, finds the running program's path and turns a
 * group name or number into an id. The first two have one version per platform, chosen at compile
 * time; the rest is shared. On Linux, user and groups take separate queries, and if either fails
 * the whole call fails instead of returning a partial answer.
 */
#include "base/peercred.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/ucred.h>
#endif

#include "base/strings.h"

namespace peercred {

// The effective group is held apart from the list, so both have to be checked.
bool Credentials::inGroup(gid_t group) const {
  return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

#if defined(__APPLE__)

Result<Credentials> ofPeer(int socketFd) {
  xucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socketFd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0 ||
      cred.cr_version != XUCRED_VERSION) {
    return fail(Error::fromErrno("peer credentials: " + errnoText(errno), errno));
  }
  Credentials out;
  out.uid = cred.cr_uid;
  // cr_groups[0] is the effective group, the rest the supplementary ones.
  if (cred.cr_ngroups > 0) out.gid = cred.cr_groups[0];
  for (int i = 1; i < cred.cr_ngroups; ++i) out.groups.push_back(cred.cr_groups[i]);
  return out;
}

Result<std::string> selfExecutable() {
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  // The call above had no room to write and only stored the size needed, terminating NUL included.
  std::string raw(size, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return fail("own executable: path too long");
  // Cuts at the first NUL, which would otherwise count as part of the string.
  raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return fail(pathError("realpath", raw, errno));
  return std::string(resolved);
}

#else

Result<Credentials> ofPeer(int socketFd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(Error::fromErrno("peer credentials: " + errnoText(errno), errno));
  }
  Credentials out;
  out.uid = cred.uid;
  out.gid = cred.gid;
  // The kernel says how much room the list needs when the first guess is too small.
  std::vector<gid_t> groups(64);
  // Only ERANGE leads to a second try. With 100 groups of 4 bytes, the first 256-byte buffer is
  // too small, the kernel reports 400, and the retry has room for 101.
  for (int tries = 0; tries < 2; ++tries) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      out.groups = std::move(groups);
      return out;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return fail(Error::fromErrno("peer groups: " + errnoText(errno), errno));
}

Result<std::string> selfExecutable() {
  char resolved[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating NUL, so the length has to come from its return value.
  return std::string(resolved, static_cast<size_t>(n));
}

#endif

Result<gid_t> groupId(const std::string& nameOrNumber) {
  if (nameOrNumber.empty()) return fail("no group given");
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  // Names come first: a group actually named "100" wins over the id 100. A lookup that fails also
  // goes on to the number.
  int rc = ::getgrnam_r(nameOrNumber.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr) return found->gr_gid;
  // (gid_t)-1 stands for "no group" in the calls that take one.
  if (auto number = str::parseUnsigned(nameOrNumber, std::numeric_limits<gid_t>::max() - 1))
    return static_cast<gid_t>(*number);
  return fail("group " + nameOrNumber + " does not exist");
}

}  // namespace peercred
