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

// The data directory for a -data-dir value (possibly empty), without creating it: a run that ends
// before it keeps anything leaves nothing behind. The directory is checked as above when running
// as root, and one that could not be created is an error here already.
Result<std::string> Locate(const std::string& flagValue);
// Creates a located directory (a directory that is there is fine) and checks it again for root.
Result<std::string> Create(const std::string& dir);
// Locate, then Create.
Result<std::string> Resolve(const std::string& flagValue);

namespace detail {
// Locate and Resolve with the default directory given explicitly, so tests can point it somewhere
// unwritable.
Result<std::string> locateWith(const std::string& flagValue, const std::string& optDir);
Result<std::string> resolveWith(const std::string& flagValue, const std::string& optDir);
// Claims optDir when it is writable or could be created, without creating it (nullopt when it
// cannot, and the caller falls back to the home directory). An existing optDir is probed with a
// write test. An error: optDir, or the directory it would be made in, fails the check for root.
Result<std::optional<std::string>> tryOpt(const std::string& optDir);
// Cleans the path lexically and checks, without creating anything, that the directory is there or
// could be made, and for root that it could be trusted.
Result<std::string> locateDir(const std::string& path);
// Cleans the path lexically, creates the directory and checks it for root.
Result<std::string> ensureDir(const std::string& path);
// The check for root, applied whatever the process's user is; `dir` must exist.
Status checkTrusted(const std::string& dir);
}  // namespace detail

}  // namespace datadir
