#pragma once
// The PATH of a run that the service starts as root. The programs the engine starts itself are
// checked one by one, but wg-quick starts others by name (sysctl, ip, nft, resolvconf): only a
// PATH made of directories that no user but root can change keeps a planted program out of those.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace safepath {

struct LeftOut {
  std::string dir;
  std::string reason;
  bool operator==(const LeftOut&) const = default;
};

struct Choice {
  std::string path;  // the directories kept, in their order, joined with ":"
  std::vector<LeftOut> leftOut;
};

// PATH's directories in order, each kept only when `judge` passes it. An empty or relative entry
// (the working directory, wherever that is) is left out without asking, a repeat is dropped.
Choice choose(std::string_view path, const std::function<Status(const std::string&)>& judge);

// What a run looks in when PATH is not set at all.
inline constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Narrows this process's PATH (or the default, when it has none) to the directories that only
// root can change, and logs each one left out. Children started from then on inherit it.
void keepRootOnlyDirectories();

}  // namespace safepath
