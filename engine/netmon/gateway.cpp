#include "netmon/gateway.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/ipaddr.h"
#include "base/strings.h"

namespace netmon {
namespace {

constexpr std::string_view kDefault = "0.0.0.0/0";

// A gateway is only ever an IPv4 literal; "link#4" or a hardware address is an interface route.
std::string ipv4OrEmpty(std::string_view s) {
  auto a = ipaddr::parse(s);
  return a && a->is4() ? a->text() : std::string();
}

bool isRouteType(std::string_view word) {
  static constexpr std::string_view kTypes[] = {"unicast", "unreachable", "blackhole", "prohibit", "throw",
                                                "local",   "broadcast",   "multicast", "anycast",  "nat"};
  return std::find(std::begin(kTypes), std::end(kTypes), word) != std::end(kTypes);
}

// Reads "via X", "dev Y", "metric N" and the flags from the words after the destination (or from a
// "nexthop" line); the words between them (proto, scope, src, weight…) do not matter here.
void readIpWords(const std::vector<std::string>& f, size_t from, Route& r) {
  for (size_t i = from; i < f.size(); ++i) {
    const bool hasValue = i + 1 < f.size();
    if (f[i] == "via" && hasValue && r.gateway.empty()) {
      r.gateway = ipv4OrEmpty(f[++i]);
    } else if (f[i] == "dev" && hasValue && r.device.empty()) {
      r.device = f[++i];
    } else if (f[i] == "metric" && hasValue) {
      const std::string& v = f[++i];
      std::from_chars(v.data(), v.data() + v.size(), r.metric);
    } else if (f[i] == "linkdown" || f[i] == "dead") {
      r.linkDown = true;
    }
  }
}

}  // namespace

std::vector<Route> ParseIpRoutes(std::string_view text) {
  std::vector<Route> out;
  bool inMultipath = false;  // the last route had no next hop of its own: "nexthop" lines follow
  for (const auto& line : str::split(text, "\n")) {
    auto f = str::fields(line);
    if (f.empty()) continue;
    if (f[0] == "nexthop") {
      if (inMultipath && !out.empty() && out.back().gateway.empty() && out.back().device.empty()) {
        readIpWords(f, 1, out.back());
      }
      continue;
    }
    inMultipath = false;
    if (isRouteType(f[0])) {
      if (f[0] != "unicast") continue;
      f.erase(f.begin());
      if (f.empty()) continue;
    }
    Route r;
    r.destination = (f[0] == "default") ? std::string(kDefault) : f[0];
    readIpWords(f, 1, r);
    inMultipath = r.gateway.empty() && r.device.empty();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Route> ParseNetstatRoutes(std::string_view text) {
  std::vector<Route> out;
  for (const auto& line : str::split(text, "\n")) {
    // Destination Gateway Flags Netif [Expire]; headings and blank lines have other shapes.
    auto f = str::fields(line);
    if (f.size() < 4 || f[0] == "Destination" || f[2].find('U') == std::string::npos) continue;
    Route r;
    r.destination = (f[0] == "default") ? std::string(kDefault) : f[0];
    if (f[2].find('G') != std::string::npos) r.gateway = ipv4OrEmpty(f[1]);
    r.device = f[3];
    r.scoped = f[2].find('I') != std::string::npos;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> ChooseDefaultGateway(const std::vector<Route>& routes, std::string_view tunnel) {
  const Route* best = nullptr;
  auto rank = [](const Route& r) { return std::tuple(r.linkDown, r.scoped, r.metric); };
  for (const Route& r : routes) {
    if (r.destination != kDefault || r.gateway.empty() || (!tunnel.empty() && r.device == tunnel)) continue;
    if (!best || rank(r) < rank(*best)) best = &r;
  }
  if (!best) return std::nullopt;
  return best->gateway;
}

}  // namespace netmon
