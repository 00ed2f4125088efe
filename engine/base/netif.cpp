/*
 * Answers questions about network interfaces by asking the system afresh on each call; nothing is
 * kept between calls. Address lookups walk the linked list that getifaddrs allocates, which has to
 * be freed once it was obtained. Addresses become host order when a Network4 is built here, so
 * subnet() and contains() can mask and shift them as plain integers.
 */
#include "base/netif.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <memory>

namespace netif {
namespace {

// Shifting a 32-bit value by 32 is undefined, so a prefix of 0 is answered apart; 24 gives (1 <<
// 8) - 1 = 255, inverted to 0xFFFFFF00.
uint32_t maskOf(int prefix) {
  return prefix <= 0 ? 0 : prefix >= 32 ? ~uint32_t(0) : ~((uint32_t(1) << (32 - prefix)) - 1);
}

}  // namespace

bool exists(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('/') != std::string::npos) return false;
  return ::if_nametoindex(name.c_str()) != 0;
}

std::string ipv4Address(const std::string& name) {
  ifaddrs* list = nullptr;
  if (name.empty() || ::getifaddrs(&list) != 0) return {};
  // Frees the list on the return from inside the loop as well.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

std::string Network4::subnet() const {
  uint32_t v = address & maskOf(prefix);
  return fmt::format("{}.{}.{}.{}/{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, prefix);
}

bool Network4::contains(uint32_t other) const {
  return ((address ^ other) & maskOf(prefix)) == 0;
}

std::vector<Network4> ipv4Networks() {
  std::vector<Network4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || !(i->ifa_flags & IFF_UP))
      continue;
    auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    out.push_back({i->ifa_name, addr, std::popcount(mask)});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace netif
