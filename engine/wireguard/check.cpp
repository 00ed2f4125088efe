#include "wireguard/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"

namespace wireguard {
namespace detail {
namespace {

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string lookTool(const std::string& name, const SearchPaths& paths) {
  // PATH first, as the shell would search it. A hit in a relative directory ("" or ".") is not
  // trusted: the engine runs with elevated rights and its working directory is not ours to pick.
  const char* path = std::getenv("PATH");
  for (const auto& dir : str::split(path ? path : "", ":")) {
    std::string d = dir.empty() ? "." : dir;
    std::string candidate = d + "/" + name;
    if (!executableFile(candidate)) continue;
    if (d.front() != '/') break;
    return candidate;
  }
  for (const auto& dir : paths.fixedDirs) {
    std::string candidate = files::join(dir, name);
    if (files::exists(candidate) && !files::isDir(candidate)) return candidate;
  }
  return "";
}

std::string wireGuardAppPath(const SearchPaths& paths) {
  if (files::isDir(paths.systemApp)) return paths.systemApp;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  std::string candidate = files::join(files::join(home, "Applications"), "WireGuard.app");
  return files::isDir(candidate) ? candidate : "";
}

std::string notFoundAdvice(std::string_view os) {
  if (os == "darwin") {
    return "system WireGuard not found\n"
           "For automatic connect: brew install wireguard-tools\n"
           "Or install WireGuard.app and import the .conf manually (File → Import tunnel(s) from file).";
  }
  // There is no WireGuard application to fall back to here; the tools come from the distribution.
  return "system WireGuard not found\n"
         "For automatic connect: apt install wireguard-tools (Debian, Ubuntu; elsewhere the distribution's "
         "wireguard-tools package)";
}

}  // namespace detail

Result<Tools> CheckInstalled(const SearchPaths& paths) {
  Tools t;
  t.WGQuick = detail::lookTool("wg-quick", paths);
  t.WG = detail::lookTool("wg", paths);
  t.AppPath = detail::wireGuardAppPath(paths);
  if (!t.WGQuick.empty()) {
    t.Backend = kBackendWGQuick;
    t.Version = "wg-quick=" + t.WGQuick;
    if (!t.AppPath.empty()) t.Version += "; app=" + t.AppPath;
    return t;
  }
  if (!t.AppPath.empty()) {
    t.Backend = kBackendManual;
    t.Version = "app=" + t.AppPath + " (manual import)";
    return t;
  }
  return fail(Error::because(conn::Cause::WireGuardMissing, detail::notFoundAdvice(platform::osName())));
}

}  // namespace wireguard
