#pragma once
// The engine's data directory: where sessions, caches, the relay client and run files live.
#include <string>

#include "base/error.h"

namespace datadir {

inline constexpr const char* kOptDir = "/opt/zepra-tunlet-client";

// The data directory for a -data-dir value (possibly empty); creates it.
Result<std::string> Resolve(const std::string& flagValue);

namespace detail {
// Resolve with the default directory given explicitly, so tests can point it somewhere unwritable.
Result<std::string> resolveWith(const std::string& flagValue, const std::string& optDir);
// Claims optDir when it can be created and written.
Result<std::string> tryOpt(const std::string& optDir);
// Cleans the path lexically and creates the directory.
Result<std::string> ensureDir(const std::string& path);
}  // namespace detail

}  // namespace datadir
