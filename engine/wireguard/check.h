#pragma once
// Finding the WireGuard tools: wg-quick and wg for automatic bring-up, or the WireGuard
// application for a manual import.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wireguard {

using Backend = std::string;
inline const Backend kBackendWGQuick = "wg-quick";
inline const Backend kBackendManual = "manual";

struct Tools {
  std::string WG;       // full path of wg, or empty
  std::string WGQuick;  // full path of wg-quick, or empty
  std::string AppPath;  // the WireGuard application bundle, or empty
  wireguard::Backend Backend;  // how the tunnel will be brought up
  std::string Version;  // one-line summary for the start-up line
};

// Where the lookup searches besides PATH. The defaults are the package-manager directories and the
// application locations of macOS; tests point them into a temporary directory.
struct SearchPaths {
  std::vector<std::string> fixedDirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  std::string systemApp = "/Applications/WireGuard.app";
};

Result<Tools> CheckInstalled(const SearchPaths& paths = {});

namespace detail {
std::string lookTool(const std::string& name, const SearchPaths& paths);
std::string wireGuardAppPath(const SearchPaths& paths);
// The error text when nothing was found, with the install advice for the system `os` ("darwin",
// "linux").
std::string notFoundAdvice(std::string_view os);
}  // namespace detail

}  // namespace wireguard
