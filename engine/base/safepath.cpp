/*
 * Filters a PATH-style list through a caller's check, and applies that to this process's own PATH
 * with trust::rootOnly as the check.
 */
#include "base/safepath.h"

#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "base/trust.h"

namespace safepath {

Choice choose(std::string_view path, const std::function<Status(const std::string&)>& judge) {
  Choice choice;
  std::vector<std::string> kept;
  for (const auto& dir : str::split(path, ":")) {
    if (dir.empty() || dir.front() != '/') {
      choice.leftOut.push_back({dir, "not a path from \"/\""});
      continue;
    }
    // Only kept directories count as repeats; a refused one listed twice is judged and reported
    // twice.
    bool repeat = false;
    for (const auto& k : kept) repeat = repeat || k == dir;
    if (repeat) continue;
    if (auto safe = judge(dir); !safe) {
      choice.leftOut.push_back({dir, safe.error().message()});
      continue;
    }
    kept.push_back(dir);
  }
  choice.path = str::join(kept, ":");
  return choice;
}

void keepRootOnlyDirectories() {
  const char* now = std::getenv("PATH");
  // The default stands in only for an unset PATH, not for one set to an empty string.
  Choice choice = choose(now ? now : kDefaultPath, trust::rootOnly);
  for (const auto& out : choice.leftOut) logf("[cli] PATH: left out {}: {}", str::quote(out.dir), out.reason);
  ::setenv("PATH", choice.path.c_str(), 1);
}

}  // namespace safepath
