#pragma once
// The LAN's DNS servers, so that host routes can keep them reachable outside the tunnel.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netfix {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// IPv4 nameservers of the resolver file in file order, without duplicates and without the
// 10.255. and 10.100. ranges (addresses that VPN clients hand out as their own resolvers). An
// unreadable file gives an empty list.
std::vector<std::string> ReadNameservers(const std::string& resolvConf = kResolvConf);

// The same for a resolver file's text.
std::vector<std::string> NameserversIn(std::string_view text);

// ReadNameservers, or the public resolvers 1.1.1.1 and 8.8.8.8 when it finds none.
std::vector<std::string> LANResolvers(const std::string& resolvConf = kResolvConf);

// Leaves the resolver configuration alone and says so; never fails.
Status ForceLANResolv(const std::vector<std::string>& servers);

}  // namespace netfix
