#pragma once
// The engine's data directory: where sessions, caches, the relay client and run files live.
//
// An engine running as root trusts what it finds there: it runs the cached relay client, reads key
// configurations and writes run files. So as root it refuses (with an error naming the path) a data
// directory that anyone but root could change: the directory and every directory above it must be
// owned by root and writable by no group and no other user (a directory above it may be world-
// writable when its sticky bit is set, as /tmp is), every symbolic link on the way must belong to
// root, and the subdirectories the engine keeps in it must be real directories of the same kind,
// not links. An engine run by an ordinary user uses that user's own directory as it is.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace datadir {

inline constexpr const char* kOptDir = "/opt/zepra-tunlet-client";

// The data directory for a -data-dir value (possibly empty); creates it, and checks it as above
// when running as root.
Result<std::string> Resolve(const std::string& flagValue);

namespace detail {
// Resolve with the default directory given explicitly, so tests can point it somewhere unwritable.
Result<std::string> resolveWith(const std::string& flagValue, const std::string& optDir);
// Claims optDir when it can be created and written (nullopt when it cannot, and the caller falls
// back to the home directory). An error: optDir exists but fails the check for root.
Result<std::optional<std::string>> tryOpt(const std::string& optDir);
// Cleans the path lexically, creates the directory and checks it for root.
Result<std::string> ensureDir(const std::string& path);
// The check for root, applied whatever the process's user is; `dir` must exist.
Status checkTrusted(const std::string& dir);
}  // namespace detail

}  // namespace datadir
