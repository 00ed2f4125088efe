// The pure half of the firewall: checking a plan and rendering it as rules and commands.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ipaddr.h"
#include "base/netif.h"
#include "base/strings.h"
#include "firewall/firewall.h"

namespace firewall {
namespace {

// Interface names as both kernels allow them, restricted further to the characters real names use,
// so a name can be quoted in a rule without any escaping.
bool plainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> ipv4Text(std::string_view s) {
  auto a = ipaddr::parse(s);
  if (!a || !a->is4() || !a->zone().empty()) return std::nullopt;
  return a->text();
}

// "a.b.c.d/n" with its host bits cleared, or nothing for anything else.
std::optional<std::string> ipv4PrefixText(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ipaddr::parse(s.substr(0, slash));
  auto bitsText = s.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!a || !a->is4() || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 ||
      bits > 32 || (bitsText.size() > 1 && bitsText[0] == '0'))
    return std::nullopt;
  return netif::Network4{.address = a->v4Number(), .prefix = bits}.subnet();
}

std::vector<std::string> pinnedTexts(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan.pinned)
    if (auto t = ipv4Text(p); t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
  return out;
}

std::vector<std::string> subnetTexts(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.lanSubnets)
    if (auto t = ipv4PrefixText(s); t && std::find(out.begin(), out.end(), *t) == out.end())
      out.push_back(*t);
  return out;
}

std::string set(const std::vector<std::string>& items) {
  return items.size() == 1 ? items[0] : "{ " + str::join(items, ", ") + " }";
}

// The LAN interface as a rule prefix ("oifname \"eth0\" " for nft, "on en0 " for pf), or nothing
// when it is not known.
std::string nftOnLan(const Plan& plan) {
  return plan.lanInterface.empty() ? "" : fmt::format("oifname \"{}\" ", plan.lanInterface);
}
std::string pfOnLan(const Plan& plan) {
  return plan.lanInterface.empty() ? "" : "on " + plan.lanInterface + " ";
}

}  // namespace

Platform systemPlatform() {
#ifdef __APPLE__
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

Status Validate(const Plan& plan) {
  if (!plainInterfaceName(plan.tunnel))
    return fail("tunnel interface name " + str::quote(plan.tunnel) + " is not valid");
  if (!plan.lanInterface.empty() && !plainInterfaceName(plan.lanInterface))
    return fail("LAN interface name " + str::quote(plan.lanInterface) + " is not valid");
  if (!plan.lanGateway.empty() && !ipv4Text(plan.lanGateway))
    return fail("LAN gateway " + str::quote(plan.lanGateway) + " is not an IPv4 address");
  for (const auto& p : plan.pinned)
    if (!ipv4Text(p)) return fail("pinned address " + str::quote(p) + " is not an IPv4 address");
  for (const auto& s : plan.lanSubnets)
    if (!ipv4PrefixText(s)) return fail("LAN subnet " + str::quote(s) + " is not an IPv4 prefix");
  return {};
}

bool NeedsFilter(const Plan& plan) {
  return plan.strict || !plan.keepIPv6;
}

std::string Describe(const Plan& plan, Platform platform) {
  std::string v6 = plan.keepIPv6 ? "IPv6 is kept outside the tunnel (-keep-ipv6)"
                                 : "IPv6 is blocked while connected, except link-local";
  std::string v4 =
      plan.strict ? "strict mode: IPv4 only through the tunnel, to the relay and resolvers, DHCP and the LAN"
                  : "IPv4 outside the tunnel is not filtered (-strict filters it)";
  std::string routes =
      platform == Platform::MacOS
          ? (plan.lanInterface.empty() ? "no reject routes (LAN interface unknown)"
                                       : "reject routes behind the tunnel")
          : (plan.table ? fmt::format("blackhole behind the tunnel in table {}", plan.table)
                        : std::string("no blackhole route (the tunnel uses no table of its own)"));
  return fmt::format("leak protection: {}; {}; {}", v6, v4, routes);
}

std::string NftRemoval() {
  // Declaring the table first makes the deletion succeed whether or not it existed.
  return fmt::format("table {0} {1}\ndelete table {0} {1}\n", kNftFamily, kNftTable);
}

std::string NftRuleset(const Plan& plan) {
  std::string out = NftRemoval();
  out += fmt::format("table {} {} {{\n", kNftFamily, kNftTable);
  if (plan.strict) {
    // A named set, so that addresses pinned later join it without reloading the rules.
    out += fmt::format("\tset {} {{\n", kPinnedSet);
    out += "\t\ttype ipv4_addr\n";
    if (auto pinned = pinnedTexts(plan); !pinned.empty())
      out += fmt::format("\t\telements = {{ {} }}\n", str::join(pinned, ", "));
    out += "\t}\n";
  }
  out += "\tchain output {\n";
  out += "\t\ttype filter hook output priority filter; policy accept;\n";
  out += "\t\toifname \"lo\" accept\n";
  out += fmt::format("\t\toifname \"{}\" accept\n", plan.tunnel);
  if (!plan.keepIPv6) out += "\t\tmeta nfproto ipv6 jump ipv6_out\n";
  if (plan.strict) out += "\t\tmeta nfproto ipv4 jump ipv4_out\n";
  out += "\t}\n";
  if (!plan.keepIPv6) {
    out += "\tchain ipv6_out {\n";
    out += "\t\tip6 daddr fe80::/10 accept\n";
    // Neighbour discovery never crosses a router (receivers demand hop limit 255), and listener
    // reports keep multicast snooping switches delivering it; without them the link itself fails.
    out +=
        "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
        "accept\n";
    out += "\t\ticmpv6 type { mld-listener-report, mld2-listener-report } ip6 daddr ff02::/16 accept\n";
    out += "\t\tcounter drop\n";
    out += "\t}\n";
  }
  if (plan.strict) {
    out += "\tchain ipv4_out {\n";
    out += fmt::format("\t\tip daddr @{} accept\n", kPinnedSet);
    // DHCP on any interface: a network joined while connected must be able to hand out an address.
    out += "\t\tudp sport 68 udp dport 67 accept\n";
    // Names go through the tunnel, or to the resolvers pinned for the relay client: a LAN resolver
    // that is not pinned would see every name even though its network is allowed.
    out += "\t\tmeta l4proto { tcp, udp } th dport 53 counter drop\n";
    if (auto lan = subnetTexts(plan); !lan.empty())
      out += fmt::format("\t\t{}ip daddr {} accept\n", nftOnLan(plan), set(lan));
    out += "\t\tcounter drop\n";
    out += "\t}\n";
  }
  out += "}\n";
  return out;
}

std::string NftPinnedUpdate(const std::vector<std::string>& pinned) {
  Plan plan;
  plan.pinned = pinned;
  // Flushed and refilled in one transaction: an address that stays pinned is never out of the set.
  std::string out = fmt::format("flush set {} {} {}\n", kNftFamily, kNftTable, kPinnedSet);
  if (auto texts = pinnedTexts(plan); !texts.empty())
    out += fmt::format("add element {} {} {} {{ {} }}\n", kNftFamily, kNftTable, kPinnedSet,
                       str::join(texts, ", "));
  return out;
}

Argv PfPinnedUpdate(const std::vector<std::string>& pinned) {
  Plan plan;
  plan.pinned = pinned;
  auto texts = pinnedTexts(plan);
  Argv out = {"pfctl", "-a", std::string(kPfAnchor), "-t", std::string(kPinnedSet), "-T"};
  if (texts.empty()) {
    out.push_back("flush");
    return out;
  }
  out.push_back("replace");
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

std::vector<Argv> TunnelRuleDeletions(std::string_view ruleListing, uint32_t table, bool ipv6) {
  // wg-quick adds, for a table T, "not fwmark T lookup T" at some priority P and, right before it at
  // P-1, "lookup main suppress_prefixlength 0". Only such pairs are taken: a rule of anyone else's
  // that happens to suppress the main table's default route stays.
  struct Rule {
    std::string priority;
    std::vector<std::string> words;
  };
  std::vector<Rule> rules;
  for (const auto& line : str::split(ruleListing, "\n")) {
    auto f = str::fields(line);
    if (f.size() < 2 || !f[0].ends_with(":")) continue;
    rules.push_back({f[0].substr(0, f[0].size() - 1), {f.begin() + 1, f.end()}});
  }
  auto endsWith = [](const std::vector<std::string>& w, std::initializer_list<std::string> tail) {
    return w.size() >= tail.size() && std::equal(tail.begin(), tail.end(), w.end() - tail.size());
  };
  const std::string t = std::to_string(table);
  const char* family = ipv6 ? "-6" : "-4";
  std::vector<Argv> out;
  for (const auto& r : rules) {
    if (!endsWith(r.words, {"lookup", t})) continue;
    out.push_back({"ip", family, "rule", "del", "priority", r.priority});
    uint32_t p = 0;
    auto [end, ec] = std::from_chars(r.priority.data(), r.priority.data() + r.priority.size(), p);
    if (ec != std::errc() || p == 0) continue;
    const std::string before = std::to_string(p - 1);
    for (const auto& s : rules)
      if (s.priority == before && endsWith(s.words, {"lookup", "main", "suppress_prefixlength", "0"}))
        out.push_back({"ip", family, "rule", "del", "priority", before});
  }
  return out;
}

namespace {

Argv blackhole(const char* verb, uint32_t table) {
  return {"ip",        "-4",
          "route",     verb,
          "blackhole", "default",
          "table",     std::to_string(table),
          "metric",    std::to_string(kLowestPriority)};
}

}  // namespace

// "replace" adds the route or finds it already there; only a route of exactly this priority
// matches, and no one else puts one at the lowest.
Argv BlackholeAdd(uint32_t table) {
  return blackhole("replace", table);
}

Argv BlackholeDel(uint32_t table) {
  return blackhole("del", table);
}

std::vector<std::string> WgQuickTableFamilies(std::string_view tableListing, std::string_view tunnel) {
  const std::string name = "wg-quick-" + std::string(tunnel);
  std::vector<std::string> families;
  for (const auto& line : str::split(tableListing, "\n")) {
    auto f = str::fields(line);
    if (f.size() == 3 && f[0] == "table" && (f[1] == "ip" || f[1] == "ip6") && f[2] == name) {
      families.push_back(f[1]);
    }
  }
  return families;
}

uint32_t WgQuickMark(std::string_view tableRules) {
  // wg-quick's rules read "… meta mark 0x0000ca6c ct mark set meta mark" (older nft prints
  // "mark 0x0000ca6c"): the first number after "mark" is the mark.
  auto words = str::fields(tableRules);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "mark") continue;
    std::string_view n = words[i + 1];
    int base = 10;
    if (n.starts_with("0x")) {
      n.remove_prefix(2);
      base = 16;
    }
    uint32_t mark = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), mark, base);
    if (ec == std::errc() && end == n.data() + n.size() && mark != 0) return mark;
  }
  return 0;
}

std::string PfAnchorRules(const Plan& plan) {
  std::string out;
  if (plan.strict) {
    // A table of the anchor's own, for the same reason as the nft set: pins come and go.
    auto pinned = pinnedTexts(plan);
    out += fmt::format("table <{}> persist{}\n", kPinnedSet,
                       pinned.empty() ? "" : " { " + str::join(pinned, ", ") + " }");
  }
  out += "pass out quick on lo0 all\n";
  out += fmt::format("pass out quick on {} all\n", plan.tunnel);
  if (!plan.keepIPv6) {
    out += "pass out quick inet6 to fe80::/10\n";
    out += "pass out quick inet6 proto icmp6 icmp6-type { routersol, neighbrsol, neighbradv } no state\n";
    out += "pass out quick inet6 proto icmp6 to ff02::/16 icmp6-type { listenrep, 143 } no state\n";
    out += "block drop out quick inet6 all\n";
  }
  if (plan.strict) {
    out += fmt::format("pass out quick inet to <{}>\n", kPinnedSet);
    out += "pass out quick inet proto udp from any port 68 to any port 67\n";
    out += "block drop out quick inet proto { tcp, udp } to any port 53\n";
    if (auto lan = subnetTexts(plan); !lan.empty())
      out += fmt::format("pass out quick {}inet to {}\n", pfOnLan(plan), set(lan));
    out += "block drop out quick inet all\n";
  }
  return out;
}

std::vector<Argv> RejectRoutesAdd(const std::string& lanInterface, const std::string& gateway) {
  std::vector<Argv> out;
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    out.push_back({"route", "-n", "add", "-net", half, gateway, "-reject", "-ifscope", lanInterface});
  return out;
}

std::vector<Argv> RejectRoutesDel(const std::string& lanInterface) {
  std::vector<Argv> out;
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    out.push_back({"route", "-n", "delete", "-net", half, "-ifscope", lanInterface});
  return out;
}

uint32_t ParseFwmark(std::string_view output) {
  std::string_view t = str::trimView(output);
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    t.remove_prefix(2);
    base = 16;
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

std::string ParsePfToken(std::string_view output) {
  for (const auto& line : str::split(output, "\n")) {
    auto f = str::fields(line);
    if (f.size() == 3 && f[0] == "Token" && f[1] == ":") return f[2];
  }
  return "";
}

}  // namespace firewall
