#include "base/netif.h"

#include <net/if.h>

namespace netif {

bool exists(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('/') != std::string::npos) return false;
  return ::if_nametoindex(name.c_str()) != 0;
}

}  // namespace netif
