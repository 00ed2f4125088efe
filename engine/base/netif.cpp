#include "base/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace netif {

bool exists(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('/') != std::string::npos) return false;
  return ::if_nametoindex(name.c_str()) != 0;
}

std::string ipv4Address(const std::string& name) {
  ifaddrs* list = nullptr;
  if (name.empty() || ::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

}  // namespace netif
