/*
 * Checks the firewall library at three levels: as text, against fake system tools, and against the
 * Linux kernel. The first tests hand plans and command output to the renderers, parsers and
 * validator and compare the results, so they need no privileges. The FakeTools tests follow Apply
 * and Remove, with one Applied record carried from the first to the second, and read the order of
 * records and commands back from a log. The Lab tests make the same calls inside a network
 * namespace and judge them by pings and TCP connects, skipping where Linux, root or the tools are
 * missing.
 */
#include "firewall/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using firewall::Applied;
using firewall::Plan;
using firewall::Platform;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeScript;

// Returned by value, so each test edits its own copy. The strict and keepIPv6 switches are left at
// their defaults, which the variants test below shows to mean IPv6 blocked and IPv4 not filtered.
// Changing an address here changes the expected strings in many tests.
Plan basePlan() {
  Plan p;
  p.tunnel = "wg0";
  p.table = 51820;
  p.pinned = {"203.0.113.5", "198.51.100.53"};
  p.lanSubnets = {"192.168.1.0/24"};
  p.lanInterface = "eth0";
  p.lanGateway = "192.168.1.1";
  return p;
}

// The full Linux program for the richest plan, so that a change to any rule shows here.
TEST(FirewallRender, NftStrictRulesetInFull) {
  Plan p = basePlan();
  p.strict = true;
  // nft runs a chain from top to bottom and accept or drop ends it, so the order is part of the
  // result: pinned addresses pass first, then port 53 is dropped, then the LAN is accepted. DNS to
  // an unpinned LAN host is therefore dropped although its subnet is allowed. The bare table line
  // at the top creates the table if it is absent, so that the delete after it does not fail on a
  // first load.
  EXPECT_EQ(firewall::NftRuleset(p),
            "table inet zepra_tunlet\n"
            "delete table inet zepra_tunlet\n"
            "table inet zepra_tunlet {\n"
            "\tset pinned {\n"
            "\t\ttype ipv4_addr\n"
            "\t\telements = { 203.0.113.5, 198.51.100.53 }\n"
            "\t}\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\toifname \"wg0\" accept\n"
            "\t\tmeta nfproto ipv6 jump ipv6_out\n"
            "\t\tmeta nfproto ipv4 jump ipv4_out\n"
            "\t}\n"
            "\tchain ipv6_out {\n"
            "\t\tip6 daddr fe80::/10 accept\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
            "accept\n"
            "\t\ticmpv6 type { mld-listener-report, mld2-listener-report } ip6 daddr ff02::/16 accept\n"
            "\t\tcounter drop\n"
            "\t}\n"
            "\tchain ipv4_out {\n"
            "\t\tip daddr @pinned accept\n"
            "\t\tudp sport 68 udp dport 67 accept\n"
            "\t\tmeta l4proto { tcp, udp } th dport 53 counter drop\n"
            "\t\toifname \"eth0\" ip daddr 192.168.1.0/24 accept\n"
            "\t\tcounter drop\n"
            "\t}\n"
            "}\n");
}

TEST(FirewallRender, PfStrictAnchorInFull) {
  Plan p = basePlan();
  p.tunnel = "utun4";
  p.lanInterface = "en0";
  p.strict = true;
  // pf normally lets the last matching rule win; quick makes the first match final, which gives
  // the same order of decisions as the nft chains. Without it the closing block rule would
  // override the passes before it.
  EXPECT_EQ(firewall::PfAnchorRules(p),
            "table <pinned> persist { 203.0.113.5, 198.51.100.53 }\n"
            "pass out quick on lo0 all\n"
            "pass out quick on utun4 all\n"
            "pass out quick inet6 to fe80::/10\n"
            "pass out quick inet6 proto icmp6 icmp6-type { routersol, neighbrsol, neighbradv } no state\n"
            "pass out quick inet6 proto icmp6 to ff02::/16 icmp6-type { listenrep, 143 } no state\n"
            "block drop out quick inet6 all\n"
            "pass out quick inet to <pinned>\n"
            "pass out quick inet proto udp from any port 68 to any port 67\n"
            "block drop out quick inet proto { tcp, udp } to any port 53\n"
            "pass out quick on en0 inet to 192.168.1.0/24\n"
            "block drop out quick inet all\n");
}

// How each switch and each optional part of a plan shows in both platforms' rules.
TEST(FirewallRender, PlanVariantsOnBothPlatforms) {
  // The edit is a plain function pointer, so the lambdas in the table cannot capture anything and
  // must work on the plan they are given.
  struct Case {
    const char* name;
    void (*edit)(Plan&);
    std::vector<std::string> present;  // in the nft text and, after "|", in the pf text
    std::vector<std::string> absent;
  };
  // The absent lists matter as much as the present ones: a rule left over from a switch that is
  // off would otherwise go unnoticed. The multi-line strings also pin the order of neighbouring
  // rules, for example DHCP before the port 53 drop before the final drop.
  const Case cases[] = {
      {"default: IPv6 blocked, IPv4 untouched",
       [](Plan&) {},
       {"jump ipv6_out", "counter drop", "|block drop out quick inet6 all"},
       {"ipv4_out", "203.0.113.5", "set pinned", "|inet to", "|<pinned>", "|block drop out quick inet all"}},
      {"keep IPv6: no IPv6 chain",
       [](Plan& p) { p.keepIPv6 = true; },
       {"oifname \"wg0\" accept"},
       {"ipv6", "drop", "|inet6", "|block"}},
      {"strict with IPv6 kept: only IPv4 filtered",
       [](Plan& p) {
         p.strict = true;
         p.keepIPv6 = true;
       },
       {"jump ipv4_out", "|block drop out quick inet all"},
       {"ipv6_out", "|inet6"}},
      {"strict, nothing pinned yet, no LAN: an empty set, DHCP",
       [](Plan& p) {
         p.strict = true;
         p.pinned.clear();
         p.lanSubnets.clear();
       },
       {"\tset pinned {\n\t\ttype ipv4_addr\n\t}\n", "ip daddr @pinned accept",
        "\t\tudp sport 68 udp dport 67 accept\n\t\tmeta l4proto { tcp, udp } th dport 53 counter drop\n\t\tcounter drop",
        "|table <pinned> persist\n",
        "|pass out quick inet proto udp from any port 68 to any port 67\n"
        "block drop out quick inet proto { tcp, udp } to any port 53\nblock drop out quick inet all"},
       {"elements", "ip daddr 1", "|inet to 1", "|persist {"}},
      {"strict, LAN interface unknown: rules name no interface",
       [](Plan& p) {
         p.strict = true;
         p.lanInterface.clear();
       },
       {"\t\tudp sport 68", "\t\tip daddr 192.168.1.0/24 accept", "|pass out quick inet to 192.168.1.0/24"},
       {"eth0", "|on eth0"}},
      {"strict: duplicates once, one subnet needs no braces, host bits cleared",
       [](Plan& p) {
         p.strict = true;
         p.pinned = {"203.0.113.5", "203.0.113.5"};
         p.lanSubnets = {"10.1.2.3/8", "10.0.0.0/8"};
       },
       {"elements = { 203.0.113.5 }\n", "ip daddr 10.0.0.0/8 accept", "|persist { 203.0.113.5 }\n",
        "|inet to 10.0.0.0/8\n"},
       {"203.0.113.5,", "10.1.2.3", "|203.0.113.5,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = basePlan();
    p.lanInterface = "eth0";
    Plan mac = p;
    c.edit(p);
    // Copied after the edit, so both platforms render the same edited plan.
    mac = p;
    // Renamed only if the edit left eth0 in place; the case that clears the interface must keep it
    // empty for pf too.
    if (mac.lanInterface == "eth0") mac.lanInterface = "en0";
    std::string nft = firewall::NftRuleset(p), pf = firewall::PfAnchorRules(mac);
    // The leading bar only picks the platform and is cut off before the search: "|<pinned>" looks
    // for "<pinned>" in the pf text, while "set pinned" is looked for in the nft text.
    for (const auto& s : c.present) {
      if (s.starts_with("|"))
        EXPECT_THAT(pf, HasSubstr(s.substr(1)));
      else
        EXPECT_THAT(nft, HasSubstr(s));
    }
    for (const auto& s : c.absent) {
      if (s.starts_with("|"))
        EXPECT_THAT(pf, Not(HasSubstr(s.substr(1))));
      else
        EXPECT_THAT(nft, Not(HasSubstr(s)));
    }
    // A filter is needed for either reason alone: strict mode filters IPv4, and not keeping IPv6
    // filters that. Only IPv6 kept without strict gives false, leaving the routes as the sole
    // protection.
    EXPECT_EQ(firewall::NeedsFilter(p), p.strict || !p.keepIPv6);
  }
}

TEST(FirewallRender, RouteCommands) {
  using A = firewall::Argv;
  // The metric is 2^32 - 1, the largest a 32-bit field holds, and the kernel prefers the lowest
  // one. The tunnel's own default route thus wins while it exists and the blackhole answers once
  // it is gone. Using replace instead of add lets the command be repeated.
  EXPECT_EQ(firewall::BlackholeAdd(51821), (A{"ip", "-4", "route", "replace", "blackhole", "default", "table",
                                              "51821", "metric", "4294967295"}));
  // The metric is repeated so that the deletion names the blackhole route and not another default
  // in the same table.
  EXPECT_EQ(firewall::BlackholeDel(51821), (A{"ip", "-4", "route", "del", "blackhole", "default", "table",
                                              "51821", "metric", "4294967295"}));
  // The two /1 networks together cover all of IPv4, and each is more specific than a /0 default
  // route, so they win without touching it. The -ifscope option ties them to the one interface.
  EXPECT_THAT(
      firewall::RejectRoutesAdd("en0", "192.168.1.1"),
      ElementsAre(
          A{"route", "-n", "add", "-net", "0.0.0.0/1", "192.168.1.1", "-reject", "-ifscope", "en0"},
          A{"route", "-n", "add", "-net", "128.0.0.0/1", "192.168.1.1", "-reject", "-ifscope", "en0"}));
  // No gateway is needed to delete them, so a record that holds nothing but the interface name is
  // enough to undo the routes.
  EXPECT_THAT(firewall::RejectRoutesDel("en0"),
              ElementsAre(A{"route", "-n", "delete", "-net", "0.0.0.0/1", "-ifscope", "en0"},
                          A{"route", "-n", "delete", "-net", "128.0.0.0/1", "-ifscope", "en0"}));
}

// Strict mode's allowed set follows the pins in one step on each platform.
TEST(FirewallRender, PinnedSetUpdates) {
  using A = firewall::Argv;
  // The entry that is not an address is skipped and the repeated one appears once, in order of
  // first appearance. Flush and add travel in one text because nft applies a whole input as a
  // single transaction; as two runs they would leave a moment with an empty set.
  EXPECT_EQ(firewall::NftPinnedUpdate({"203.0.113.5", "bogus", "198.51.100.53", "203.0.113.5"}),
            "flush set inet zepra_tunlet pinned\n"
            "add element inet zepra_tunlet pinned { 203.0.113.5, 198.51.100.53 }\n");
  // An empty list ends after the flush, since there is no element to add.
  EXPECT_EQ(firewall::NftPinnedUpdate({}), "flush set inet zepra_tunlet pinned\n");
  EXPECT_EQ(firewall::PfPinnedUpdate({"203.0.113.5", "198.51.100.53"}),
            (A{"pfctl", "-a", "com.apple/zepra.tunlet", "-t", "pinned", "-T", "replace", "203.0.113.5",
               "198.51.100.53"}));
  // With no addresses the pf command changes from replace to flush.
  EXPECT_EQ(firewall::PfPinnedUpdate({}),
            (A{"pfctl", "-a", "com.apple/zepra.tunlet", "-t", "pinned", "-T", "flush"}));
}

// The rules a dead wg-quick interface left: its pairs go, whatever else is there stays.
TEST(FirewallParse, TunnelRuleDeletions) {
  // Two wg-quick pairs: 32764 and 32765 for table 51820 (0xca6c), then 32762 and 32763 for table
  // 51821 (0xca6d). The later pair has the lower numbers because ip places a new rule ahead of the
  // existing ones. The suppress lines are identical in both pairs, so the priority is what ties
  // one to its partner.
  const std::string listing =
      "0:\tfrom all lookup local\n"
      "32762:\tfrom all lookup main suppress_prefixlength 0\n"
      "32763:\tnot from all fwmark 0xca6d lookup 51821\n"
      "32764:\tfrom all lookup main suppress_prefixlength 0\n"
      "32765:\tnot from all fwmark 0xca6c lookup 51820\n"
      "32766:\tfrom all lookup main\n"
      "32767:\tfrom all lookup default\n";
  // Deletion goes by priority because the text of a suppress rule would match either pair.
  auto del = [](const char* family, const char* priority) {
    return firewall::Argv{"ip", family, "rule", "del", "priority", priority};
  };
  struct Case {
    const char* name;
    std::string listing;
    uint32_t table;
    bool ipv6;
    std::vector<firewall::Argv> want;
  };
  // Each wanted list has the lookup rule first and its suppress partner, one priority lower, after
  // it. In the lone rule case the suppress rule is on the line just before, but at 100 and not
  // 32764, so it has to stay: adjacent lines do not make a pair, adjacent priorities do. Table
  // 5182 guards against matching the start of 51820.
  const Case cases[] = {
      {"the older pair only", listing, 51820, false, {del("-4", "32765"), del("-4", "32764")}},
      {"the newer pair only", listing, 51821, false, {del("-4", "32763"), del("-4", "32762")}},
      {"IPv6 speaks -6", listing, 51820, true, {del("-6", "32765"), del("-6", "32764")}},
      {"a table that is a prefix of another is not it", listing, 5182, false, {}},
      {"a lone rule without its suppress partner",
       "100:\tfrom all lookup main suppress_prefixlength 0\n32765:\tnot from all fwmark 0xca6c lookup "
       "51820\n",
       51820,
       false,
       {del("-4", "32765")}},
      {"two pairs of one table (wg-quick up twice)",
       "32762:\tfrom all lookup main suppress_prefixlength 0\n"
       "32763:\tnot from all fwmark 0xca6c lookup 51820\n"
       "32764:\tfrom all lookup main suppress_prefixlength 0\n"
       "32765:\tnot from all fwmark 0xca6c lookup 51820\n",
       51820,
       false,
       {del("-4", "32763"), del("-4", "32762"), del("-4", "32765"), del("-4", "32764")}},
      {"nothing listed", "", 51820, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firewall::TunnelRuleDeletions(c.listing, c.table, c.ipv6), c.want);
  }
}

// wg-quick's own tables for our tunnel, and the mark its rules set, as nft lists them; another
// tunnel's tables and tables of other names are not ours.
TEST(FirewallParse, WgQuickLeftovers) {
  const std::string tables =
      "table inet zepra_tunlet\n"
      "table ip wg-quick-xturn0\n"
      "table ip wg-quick-xturn01\n"
      "table ip6 wg-quick-xturn0\n"
      "table inet wg-quick-xturn0\n"
      "table ip wg-quick-wg0\n";
  // The name must match in full, as xturn01 also begins with xturn0. The inet table has the right
  // name but is still left out, because just the ip and ip6 families count here.
  EXPECT_EQ(firewall::WgQuickTableFamilies(tables, "xturn0"), (std::vector<std::string>{"ip", "ip6"}));
  EXPECT_EQ(firewall::WgQuickTableFamilies(tables, "wg1"), std::vector<std::string>{});
  EXPECT_EQ(firewall::WgQuickTableFamilies("", "xturn0"), std::vector<std::string>{});

  // The premangle chain comes first and contains "mark set ct mark", where a word follows the mark
  // instead of a number. The parser has to pass over it and go on to 0x0000ca6c in postmangle,
  // which is 51820.
  const std::string rules =
      "table ip wg-quick-xturn0 {\n"
      "\tchain preraw {\n"
      "\t\ttype filter hook prerouting priority raw; policy accept;\n"
      "\t\tiifname != \"xturn0\" ip daddr 10.8.0.2 fib saddr type != local drop\n"
      "\t}\n"
      "\tchain premangle {\n"
      "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
      "\t\tmeta l4proto udp meta mark set ct mark\n"
      "\t}\n"
      "\tchain postmangle {\n"
      "\t\ttype filter hook postrouting priority mangle; policy accept;\n"
      "\t\tmeta l4proto udp meta mark 0x0000ca6c ct mark set meta mark\n"
      "\t}\n"
      "}\n";
  struct Case {
    const char* name;
    std::string listing;
    uint32_t mark;
  };
  // Zero is the answer for no usable mark, whether it is absent, malformed or too large.
  // 0x1ffffffff needs 33 bits, so it must give 0 and not a value cut down to 32 bits.
  const Case cases[] = {
      {"as nft lists wg-quick's table", rules, 51820},
      {"a mark in decimal", "meta l4proto udp mark 51821 ct mark set mark", 51821},
      {"no mark set to a number", "meta l4proto udp meta mark set ct mark", 0},
      {"a mark that is not a number", "meta mark 0xzz", 0},
      {"a mark too large", "meta mark 0x1ffffffff", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firewall::WgQuickMark(c.listing), c.mark);
  }
}

// The rules are a program for nft and pfctl: nothing that could change what it does gets through.
TEST(FirewallValidate, RefusesWhatCouldRewriteTheRules) {
  struct Case {
    const char* name;
    void (*edit)(Plan&);
    const char* want;  // "" for a valid plan
  };
  // Each refused value would end its own field and start new rule text, or is a form the validator
  // does not take. The 16 and 15 letter names mark the limit: Linux keeps an interface name in 16
  // bytes including the terminating null. The prefix length has its limits at /0, accepted, and
  // /33, refused.
  const Case cases[] = {
      {"the base plan", [](Plan&) {}, ""},
      {"tunnel name with a quote", [](Plan& p) { p.tunnel = "wg0\" accept; flush ruleset; \""; },
       "tunnel interface name"},
      {"tunnel name with a newline", [](Plan& p) { p.tunnel = "wg0\nflush"; }, "tunnel interface name"},
      {"empty tunnel name", [](Plan& p) { p.tunnel = ""; }, "tunnel interface name"},
      {"tunnel name too long", [](Plan& p) { p.tunnel = "abcdefghijklmnop"; }, "tunnel interface name"},
      {"longest tunnel name", [](Plan& p) { p.tunnel = "abcdefghijklmno"; }, ""},
      {"LAN interface with a space", [](Plan& p) { p.lanInterface = "en0 all"; }, "LAN interface name"},
      {"pinned with a rule after it", [](Plan& p) { p.pinned = {"10.0.0.1 } accept"}; }, "pinned address"},
      {"pinned IPv6", [](Plan& p) { p.pinned = {"2001:db8::1"}; }, "pinned address"},
      {"pinned with leading zeros", [](Plan& p) { p.pinned = {"010.0.0.1"}; }, "pinned address"},
      {"subnet without a length", [](Plan& p) { p.lanSubnets = {"192.168.1.0"}; }, "LAN subnet"},
      {"subnet /33", [](Plan& p) { p.lanSubnets = {"192.168.1.0/33"}; }, "LAN subnet"},
      {"subnet length with a leading zero", [](Plan& p) { p.lanSubnets = {"192.168.1.0/024"}; },
       "LAN subnet"},
      {"subnet with text after it", [](Plan& p) { p.lanSubnets = {"192.168.1.0/24 accept"}; }, "LAN subnet"},
      {"subnet /0", [](Plan& p) { p.lanSubnets = {"0.0.0.0/0"}; }, ""},
      {"gateway that is a name", [](Plan& p) { p.lanGateway = "router.lan"; }, "LAN gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = basePlan();
    c.edit(p);
    auto st = firewall::Validate(p);
    if (std::string(c.want).empty())
      EXPECT_TRUE(st) << st.error().message();
    else {
      // Stops before error() is read from a plan that was accepted; being an ASSERT, it also ends
      // the whole test, so later cases do not run.
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(FirewallParse, FwmarkAndPfToken) {
  struct Fw {
    const char* out;
    uint32_t want;
  };
  // A trailing newline is tolerated but trailing text is not, so "0xca6c junk" gives 0 and not
  // 51820. Off, empty output, a bare 0x and a value beyond 32 bits share that 0, and a caller
  // cannot tell them apart.
  for (auto c : {Fw{"0xca6c\n", 51820}, Fw{"0xca6d", 51821}, Fw{"51820\n", 51820}, Fw{"off\n", 0}, Fw{"", 0},
                 Fw{"0x", 0}, Fw{"0xca6c junk", 0}, Fw{"0x1ffffffff", 0}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(firewall::ParseFwmark(c.out), c.want);
  }
  // The token stays text. This one is above the signed 64-bit maximum of 9223372036854775807, so
  // storing it in such a number would spoil it.
  EXPECT_EQ(firewall::ParsePfToken("pf enabled\nToken : 18393845638208012345\n"), "18393845638208012345");
  // Without a Token line the result is empty, which means there is no reference to release.
  EXPECT_EQ(firewall::ParsePfToken("pf already enabled\n"), "");
}

TEST(FirewallDescribe, SaysWhichProtectionApplies) {
  Plan p = basePlan();
  // The default plan must mention the blocked IPv6, the unfiltered IPv4 and the table that gets
  // the blackhole, so that the user is not told of more protection than applies.
  EXPECT_THAT(firewall::Describe(p, Platform::Linux),
              AllOf(HasSubstr("IPv6 is blocked"), HasSubstr("not filtered"), HasSubstr("table 51820")));
  p.keepIPv6 = true;
  p.strict = true;
  // Table 0 stands for no routing table, so the text must say that there is no blackhole.
  p.table = 0;
  EXPECT_THAT(firewall::Describe(p, Platform::Linux),
              AllOf(HasSubstr("kept outside the tunnel (-keep-ipv6)"), HasSubstr("strict mode"),
                    HasSubstr("no blackhole")));
}

TEST(FirewallRecord, RoundTripsAndRefusesForeignNames) {
  Applied linux;
  linux.nftTable = true;
  linux.blackholeTable = 51821;
  auto j = firewall::ToJson(linux);
  // The flags for the nft table and the pf anchor are written as the full object name, or as an
  // empty string when unset. That lets a reader compare the name with its own before it removes
  // anything. The comparison is exact, so a new key or another key order fails here.
  EXPECT_EQ(
      jsonx::encodeCompact(j),
      R"({"platform":"linux","nftTable":"inet zepra_tunlet","blackholeTable":51821,"pfAnchor":"","pfToken":"","rejectScope":""})");
  auto back = firewall::FromJson(j);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->nftTable);
  EXPECT_EQ(back->blackholeTable, 51821u);
  EXPECT_EQ(back->platform, Platform::Linux);

  Applied mac;
  mac.platform = Platform::MacOS;
  mac.pfAnchor = true;
  mac.pfToken = "1234";
  mac.rejectScope = "en0";
  back = firewall::FromJson(firewall::ToJson(mac));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->platform, Platform::MacOS);
  EXPECT_TRUE(back->pfAnchor);
  EXPECT_EQ(back->pfToken, "1234");
  EXPECT_EQ(back->rejectScope, "en0");

  // Missing keys mean that nothing was applied: an empty object reads back as an empty record and
  // not as an error.
  auto empty = firewall::FromJson(jsonx::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Bad {
    const char* json;
    const char* want;
  };
  // A record read back decides what Remove deletes, so each field is checked on its own. Names
  // must be exactly ours, and a token must be digits, since "-a" would reach pfctl as an option.
  // The table must be a number in range, so the string "51820" is refused as well as -1.
  for (auto c :
       {Bad{R"({"nftTable":"inet filter"})", "not ours"}, Bad{R"({"pfAnchor":"com.apple"})", "not ours"},
        Bad{R"({"pfToken":"-a"})", "not a number"}, Bad{R"({"rejectScope":"en0 x"})", "not valid"},
        Bad{R"({"blackholeTable":-1})", "out of range"},
        Bad{R"({"blackholeTable":"51820"})", "blackholeTable"},
        Bad{R"({"platform":"windows"})", "unknown platform"}, Bad{R"([])", "record"}}) {
    SCOPED_TRACE(c.json);
    // Each literal is well-formed JSON, so the parse result is dereferenced without a check; it is
    // the record's content that has to be refused.
    auto r = firewall::FromJson(*jsonx::parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

// Fake nft, ip, pfctl and route on a temporary PATH write each call (and its input) to one log,
// where the recorder writes too, so the log shows whether every step was recorded before it ran.
class FakeTools : public testing::Test {
 protected:
  // The directory is named after the process and emptied first, so neither a parallel run nor an
  // earlier test in this process can add lines to the log.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zt-fw-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "log").string();
    // The fakes come first and shadow the real tools. The system directories stay behind them
    // because the scripts themselves call sed.
    path_.set("PATH", dir_.string() + ":/usr/bin:/bin");
    for (const char* tool : {"nft", "ip", "pfctl", "route"}) tool_(tool, "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake tool that logs its call, then runs `body`.
  void tool_(const std::string& name, const std::string& body) {
    // When the arguments end in "-f -" the script copies its standard input to the log with a "  |
    // " prefix, which lets calls() tell input from commands. The body comes last, so its exit
    // status is the tool's; an empty body succeeds. Tests call this again under the same name to
    // change a tool's behaviour midway.
    writeScript((dir_ / name).string(), "echo \"" + name + " $*\" >> " + log_ + "\n" +
                                            "case \"$*\" in *'-f -') sed 's/^/  | /' >> " + log_ +
                                            ";; esac\n" + body);
  }
  firewall::Recorder recorder() {
    // The callback appends to the same log as the fake tools, which is what makes the order of
    // records and commands comparable. It holds the fixture pointer and must not outlive the test.
    return [this](const Applied& a) -> Status {
      std::ofstream(log_, std::ios::app) << "record " << jsonx::encodeCompact(firewall::ToJson(a)) << "\n";
      return {};
    };
  }
  // Returns records and commands in the order they happened, without the copied input lines; tests
  // that care about the input read the log directly.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& l : str::split(readFile(log_), "\n"))
      if (!l.empty() && !l.starts_with("  | ")) out.push_back(l);
    return out;
  }
  fs::path dir_;
  std::string log_;
  ScopedEnv path_;
};

TEST_F(FakeTools, LinuxRecordsEachStepBeforeItAndRemovesInReverse) {
  Plan p = basePlan();
  Applied applied;
  // The empty Runner adds no prefix, so the commands are looked up on the fixture's PATH.
  ASSERT_TRUE(firewall::Apply(p, Platform::Linux, {}, recorder(), applied));
  // Each record already claims the step that follows it. If the process dies between the two, the
  // record lists something that may not exist, which Remove tolerates; the other order could leave
  // a rule that no record mentions.
  EXPECT_THAT(
      calls(),
      ElementsAre(
          HasSubstr(R"(record {"platform":"linux","nftTable":"inet zepra_tunlet","blackholeTable":0)"),
          "nft -f -",
          HasSubstr(R"(record {"platform":"linux","nftTable":"inet zepra_tunlet","blackholeTable":51820)"),
          "ip -4 route replace blackhole default table 51820 metric 4294967295"));
  EXPECT_THAT(readFile(log_), HasSubstr("  | table inet zepra_tunlet {\n"));

  // Deleting the log makes the next calls() show the removal alone.
  fs::remove(log_);
  ASSERT_TRUE(firewall::Remove(applied));
  EXPECT_THAT(calls(),
              ElementsAre("ip -4 route del blackhole default table 51820 metric 4294967295", "nft -f -"));
  // The table is declared before it is deleted, so the removal also succeeds when the table is
  // already gone.
  EXPECT_THAT(readFile(log_), HasSubstr("  | table inet zepra_tunlet\n  | delete table inet zepra_tunlet\n"));
}

TEST_F(FakeTools, LinuxFailuresStopApplyButNotRemoval) {
  // nft refuses: the table stays in the record (it may be half there), the route is never added.
  tool_("nft", "echo 'Error: Could not process rule: Operation not permitted'; exit 1");
  Applied applied;
  auto st = firewall::Apply(basePlan(), Platform::Linux, {}, recorder(), applied);
  ASSERT_FALSE(st);
  // The message must carry the step, the exit status and the tool's own output, because this text
  // is all the user gets to see.
  EXPECT_THAT(st.error().message(), AllOf(HasSubstr("load nftables table inet zepra_tunlet"),
                                          HasSubstr("exit status 1"), HasSubstr("Operation not permitted")));
  EXPECT_TRUE(applied.nftTable);
  EXPECT_EQ(applied.blackholeTable, 0u);
  EXPECT_THAT(calls(), Not(testing::Contains(HasSubstr("ip "))));

  // A recorder that cannot write stops the run before anything changes.
  fs::remove(log_);
  Applied none;
  // The recorder fails on the first step. As a record precedes each change, the empty call list
  // below proves that no tool had run yet.
  st = firewall::Apply(
      basePlan(), Platform::Linux, {}, [](const Applied&) -> Status { return fail("disk full"); }, none);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("record leak protection: disk full"));
  EXPECT_THAT(calls(), testing::IsEmpty());

  // Removal: a route already gone is fine; a failing nft is reported, but after the route step ran.
  tool_("ip", "echo 'RTNETLINK answers: No such process'; exit 2");
  Applied both;
  both.nftTable = true;
  both.blackholeTable = 51820;
  // nft is still the refusing fake from the top of the test, and ip reports a route that is
  // already gone. The one error left to return is the table's.
  st = firewall::Remove(both);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("remove nftables table"));
  // The exit status is 2 as before and only the message differs, so removal has to tell "already
  // gone" from a real failure by the text.
  tool_("ip", "echo 'RTNETLINK answers: Operation not permitted'; exit 2");
  tool_("nft", "");
  st = firewall::Remove(both);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("remove blackhole route from table 51820"));
}

TEST_F(FakeTools, MacRecordsTheTokenAndReleasesIt) {
  // Only -E prints a token; the other pfctl calls succeed silently.
  tool_("pfctl", "case \"$1\" in -E) echo 'pf enabled'; echo 'Token : 99887766';; esac");
  Plan p = basePlan();
  p.tunnel = "utun4";
  p.lanInterface = "en0";
  p.strict = true;
  Applied applied;
  ASSERT_TRUE(firewall::Apply(p, Platform::MacOS, {}, recorder(), applied));
  // The token is known only after pfctl -E has run, so the anchor is recorded before it with an
  // empty token and the token in a second record straight after. Rules are loaded next, and the
  // interface is recorded before its reject routes are added.
  EXPECT_THAT(calls(),
              ElementsAre(HasSubstr(R"("pfAnchor":"com.apple/zepra.tunlet","pfToken":"")"), "pfctl -E",
                          HasSubstr(R"("pfToken":"99887766","rejectScope":"")"),
                          "pfctl -a com.apple/zepra.tunlet -f -", HasSubstr(R"("rejectScope":"en0")"),
                          "route -n add -net 0.0.0.0/1 192.168.1.1 -reject -ifscope en0",
                          "route -n add -net 128.0.0.0/1 192.168.1.1 -reject -ifscope en0"));
  EXPECT_THAT(readFile(log_), HasSubstr("  | block drop out quick inet all\n"));

  // Applied again on another network: pf's reference is kept, the old scope's routes go first.
  fs::remove(log_);
  p.lanInterface = "en1";
  // The same Applied goes in again. Its token tells Apply to skip -E; a second reference would
  // bring a second token, and the record has room for one. The old scope is cleared from the
  // record only after its routes are deleted, and the new one is written before its routes exist,
  // so at each point the record covers what is in place.
  ASSERT_TRUE(firewall::Apply(p, Platform::MacOS, {}, recorder(), applied));
  EXPECT_THAT(calls(),
              ElementsAre(HasSubstr(R"("pfToken":"99887766","rejectScope":"en0")"),
                          "pfctl -a com.apple/zepra.tunlet -f -", "route -n delete -net 0.0.0.0/1 -ifscope en0",
                          "route -n delete -net 128.0.0.0/1 -ifscope en0",
                          HasSubstr(R"("pfToken":"99887766","rejectScope":"")"),
                          HasSubstr(R"("pfToken":"99887766","rejectScope":"en1")"),
                          "route -n add -net 0.0.0.0/1 192.168.1.1 -reject -ifscope en1",
                          "route -n add -net 128.0.0.0/1 192.168.1.1 -reject -ifscope en1"));

  fs::remove(log_);
  // route now fails with "not in table", which counts as already removed, so the steps after it
  // must still run.
  tool_("route", "echo 'route: writing to routing socket: not in table'; exit 1");
  ASSERT_TRUE(firewall::Remove(applied));
  // Reverse order of applying: routes, then the anchor's rules, then the pf reference by its
  // recorded token.
  EXPECT_THAT(calls(), ElementsAre("route -n delete -net 0.0.0.0/1 -ifscope en1",
                                   "route -n delete -net 128.0.0.0/1 -ifscope en1",
                                   "pfctl -a com.apple/zepra.tunlet -F rules", "pfctl -X 99887766"));
}

TEST_F(FakeTools, MissingToolsAreNamedWithAWayOut) {
  fs::remove(dir_ / "nft");
  // Without the system directories a real nft on the machine cannot be found by accident.
  path_.set("PATH", dir_.string());  // ip and the rest are fakes; nft is nowhere
  Plan p = basePlan();
  auto st = firewall::CheckTools(p, Platform::Linux);
  ASSERT_FALSE(st);
  // The error has to name the switch that removes the need for the tool. Here that is -keep-ipv6,
  // since blocking IPv6 is the only reason for a filter in this plan.
  EXPECT_THAT(st.error().message(), AllOf(HasSubstr("nft not found"), HasSubstr("-keep-ipv6")));
  p.strict = true;
  // With IPv6 kept, strict mode is the remaining reason for nft, so the advice changes to leaving
  // out -strict.
  p.keepIPv6 = true;
  st = firewall::CheckTools(p, Platform::Linux);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("without -strict"));
  p.strict = false;  // nothing left to filter: only the blackhole, and ip is there
  EXPECT_TRUE(firewall::CheckTools(p, Platform::Linux));
}

// ---- Against the real kernel: two network namespaces joined by a veth pair. ----

bool run(std::vector<std::string> argv, std::string* out = nullptr) {
  // The output is captured and, if asked for, replaces *out; a command that cannot start leaves it
  // empty. True means that the command started and also ended with success, so callers cannot tell
  // a missing tool from a failing one.
  proc::Options o;
  o.argv = std::move(argv);
  o.out = proc::Output::Pipe;
  auto r = proc::run(o);
  if (out) *out = r ? r->output : "";
  return r && r->status.ok();
}

class Lab : public testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "network namespaces are Linux only";
#endif
    // Creating namespaces takes root. A skip here returns from SetUp with made_ still empty, so
    // TearDown has nothing to delete.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!proc::lookPath("nft") || !proc::lookPath("ip")) GTEST_SKIP() << "needs nft and ip";
    // Namespace names are shared by the whole machine; the process id and a random part keep
    // parallel runs and leftovers apart.
    std::string tag = std::to_string(::getpid()) + "x" + std::to_string(std::random_device()() % 10000);
    a_ = "zt-fw-a" + tag;
    b_ = "zt-fw-b" + tag;
    ASSERT_TRUE(run({"ip", "netns", "add", a_}));
    // Noted directly after each creation, so that if a later assertion fails TearDown still
    // deletes exactly what exists. Deleting a namespace takes its end of the veth pair along, and
    // with that the other end.
    made_.push_back(a_);
    ASSERT_TRUE(run({"ip", "netns", "add", b_}));
    made_.push_back(b_);
    ASSERT_TRUE(in(a_, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b_}));
    for (auto [ns, dev, v4, v6, ll] : {std::tuple{a_, "va", "10.99.0.1/24", "fd99::1/64", "fe80::a/64"},
                                       std::tuple{b_, "vb", "10.99.0.2/24", "fd99::2/64", "fe80::b/64"}}) {
      ASSERT_TRUE(in(ns, {"ip", "addr", "add", v4, "dev", dev}));
      // nodad skips duplicate address detection, during which a new IPv6 address cannot be used
      // yet; without it the first pings could fail for reasons unrelated to the filter.
      ASSERT_TRUE(in(ns, {"ip", "-6", "addr", "add", v6, "dev", dev, "nodad"}));
      // A fixed link-local address gives the tests a known peer, fe80::b, to ping; the automatic
      // one would vary with the interface.
      ASSERT_TRUE(in(ns, {"ip", "-6", "addr", "add", ll, "dev", dev, "nodad"}));
      ASSERT_TRUE(in(ns, {"ip", "link", "set", dev, "up"}));
      ASSERT_TRUE(in(ns, {"ip", "link", "set", "lo", "up"}));
    }
    // A second address on the far side, and one beyond the LAN that only the default route reaches.
    ASSERT_TRUE(in(b_, {"ip", "addr", "add", "10.99.0.3/24", "dev", "vb"}));
    ASSERT_TRUE(in(b_, {"ip", "addr", "add", "198.51.100.9/32", "dev", "lo"}));
    ASSERT_TRUE(in(a_, {"ip", "route", "add", "default", "via", "10.99.0.2"}));
    // Makes the library run its commands inside a_, so the host's own rules and routes stay
    // untouched.
    runner_.prefix = {"ip", "netns", "exec", a_};
  }
  void TearDown() override {
    for (const auto& ns : made_) run({"ip", "netns", "del", ns});
  }
  bool in(const std::string& ns, std::vector<std::string> argv, std::string* out = nullptr) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return run(std::move(argv), out);
  }
  // One packet and a one-second wait. False may also mean that ping could not run, so the tests
  // pair a failed ping with one that succeeds.
  bool ping(const std::string& addr) {
    return in(a_, {"ping", "-c", "1", "-W", "1", addr});
  }
  // How a TCP connection from the client side ends: "refused" by the far side (it was let out), or
  // "dropped" (no answer within a second: nothing on the lab's link drops a packet but our filter).
  std::string tcpTo(const std::string& addr, int port) {
    std::string out;
    // Nothing listens in b_, so a connection that gets there is refused with a reset. The timeout
    // handler must precede OSError, of which it is a subclass. Other errors are printed as they
    // are and match neither expected word. Address and port are passed as arguments, so they need
    // no quoting inside the script.
    in(a_,
       {"python3", "-c",
        "import errno,socket,sys\n"
        "s=socket.socket(); s.settimeout(1)\n"
        "try: s.connect((sys.argv[1], int(sys.argv[2]))); print('open')\n"
        "except socket.timeout: print('dropped')\n"
        "except OSError as e: print('refused' if e.errno == errno.ECONNREFUSED else e)",
        addr, std::to_string(port)},
       &out);
    return str::trim(out);
  }

  std::string a_, b_;
  std::vector<std::string> made_;
  firewall::Runner runner_;
};

TEST_F(Lab, IPv6BlockedExceptLinkLocalThenRemovedTwice) {
  ASSERT_TRUE(ping("fd99::2"));  // the path works before
  Plan p;
  // No interface of this name exists here. The rules use oifname, which compares names as text, so
  // they load without the interface and can be in place before the tunnel is.
  p.tunnel = "wg0";
  Applied applied;
  // A null recorder is accepted and means that no step is recorded.
  auto st = firewall::Apply(p, Platform::Linux, runner_, nullptr, applied);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(in(a_, {"nft", "list", "table", "inet", "zepra_tunlet"}));
  EXPECT_FALSE(ping("fd99::2"));
  // Neighbour discovery for the link-local peer has to pass the filter for this to answer.
  EXPECT_TRUE(ping("fe80::b%va"));
  // Loopback passes through the rule for lo, which stands before the jump to the IPv6 chain.
  EXPECT_TRUE(ping("::1"));
  EXPECT_TRUE(ping("10.99.0.3"));  // IPv4 is not filtered outside strict mode

  // Applying again replaces the table in place rather than failing or stacking a second copy.
  st = firewall::Apply(p, Platform::Linux, runner_, nullptr, applied);
  ASSERT_TRUE(st) << st.error().message();
  std::string tables;
  in(a_, {"nft", "list", "tables"}, &tables);
  // The comparison is with the whole listing, so a second table of any name would fail it. The
  // namespace has its own tables, which keeps the host's out of the list.
  EXPECT_EQ(str::trim(tables), "table inet zepra_tunlet");

  st = firewall::Remove(applied, runner_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(in(a_, {"nft", "list", "table", "inet", "zepra_tunlet"}));
  EXPECT_TRUE(ping("fd99::2"));
  // Removing again must succeed, because a record may outlive what it describes.
  st = firewall::Remove(applied, runner_);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(Lab, StrictModeLetsOnlyPinnedAddressesOut) {
  Plan p;
  p.tunnel = "wg0";
  p.strict = true;
  p.keepIPv6 = true;
  p.pinned = {"10.99.0.2"};
  p.lanInterface = "va";
  // Taken before the filter is applied, this shows that the far side answers on port 53, so a
  // "dropped" later on is the filter's doing.
  ASSERT_EQ(tcpTo("10.99.0.3", 53), "refused");  // a LAN address answers DNS's port before
  Applied applied;
  auto st = firewall::Apply(p, Platform::Linux, runner_, nullptr, applied);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(ping("10.99.0.2"));
  EXPECT_FALSE(ping("10.99.0.3"));
  EXPECT_FALSE(ping("198.51.100.9"));
  EXPECT_TRUE(ping("127.0.0.1"));
  EXPECT_TRUE(ping("fd99::2"));  // IPv6 kept outside on purpose

  // An address pinned while running joins the set; one unpinned leaves it.
  ASSERT_TRUE(firewall::UpdatePinned({"10.99.0.2", "198.51.100.9"}, Platform::Linux, runner_));
  EXPECT_TRUE(ping("198.51.100.9"));
  ASSERT_TRUE(firewall::UpdatePinned({"198.51.100.9"}, Platform::Linux, runner_));
  EXPECT_FALSE(ping("10.99.0.2"));
  // Here an entry that is not an address makes the update fail, whereas NftPinnedUpdate skips one.
  EXPECT_FALSE(firewall::UpdatePinned({"198.51.100.9 } accept"}, Platform::Linux, runner_));
  ASSERT_TRUE(firewall::UpdatePinned({"10.99.0.2"}, Platform::Linux, runner_));

  // The LAN subnet joins the allowed set when the plan names it.
  p.lanSubnets = {"10.99.0.0/24"};
  st = firewall::Apply(p, Platform::Linux, runner_, nullptr, applied);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(ping("10.99.0.3"));
  EXPECT_FALSE(ping("198.51.100.9"));
  // DNS on the LAN only to a pinned resolver; the rest of the LAN stays open.
  EXPECT_EQ(tcpTo("10.99.0.3", 53), "dropped");
  EXPECT_EQ(tcpTo("10.99.0.3", 80), "refused");
  EXPECT_EQ(tcpTo("10.99.0.2", 53), "refused");

  ASSERT_TRUE(firewall::Remove(applied, runner_));
  EXPECT_TRUE(ping("198.51.100.9"));
}

// wg-quick's routing in miniature: everything unmarked goes to table 51820, whose default route runs
// through the tunnel interface; the main table answers first for everything but its default route.
TEST_F(Lab, BlackholeKeepsTrafficInWhenTheTunnelInterfaceGoes) {
  // A veth pair stands in for the tunnel interface: deleting one end takes its routes, as a dying
  // wireguard-go does with its own.
  ASSERT_TRUE(in(a_, {"ip", "link", "add", "ztun0", "type", "veth", "peer", "name", "ztun0p"}));
  ASSERT_TRUE(in(a_, {"ip", "link", "set", "ztun0", "up"}));
  ASSERT_TRUE(in(a_, {"ip", "link", "set", "ztun0p", "up"}));
  ASSERT_TRUE(in(a_, {"ip", "-4", "route", "add", "0.0.0.0/0", "dev", "ztun0", "table", "51820"}));
  ASSERT_TRUE(in(a_, {"ip", "-4", "rule", "add", "not", "fwmark", "51820", "table", "51820"}));
  ASSERT_TRUE(in(a_, {"ip", "-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"}));

  Plan p;
  p.tunnel = "ztun0";
  p.keepIPv6 = true;  // routes only
  p.table = 51820;
  Applied applied;
  auto st = firewall::Apply(p, Platform::Linux, runner_, nullptr, applied);
  ASSERT_TRUE(st) << st.error().message();
  // With IPv6 kept and strict off no filter is needed, so no nft table may be recorded and the
  // blackhole has to do the work alone.
  EXPECT_FALSE(applied.nftTable);
  std::string routes;
  in(a_, {"ip", "-4", "route", "show", "table", "51820"}, &routes);
  // Both defaults stand side by side in the table; the one through ztun0 shows no metric and is
  // preferred to the blackhole's maximum.
  EXPECT_THAT(routes,
              AllOf(HasSubstr("default dev ztun0"), HasSubstr("blackhole default metric 4294967295")));

  // The tunnel dies: its route goes with it, and the blackhole keeps traffic off the LAN.
  ASSERT_TRUE(in(a_, {"ip", "link", "del", "ztun0"}));
  EXPECT_FALSE(ping("198.51.100.9"));
  EXPECT_TRUE(ping("10.99.0.3"));  // the LAN itself is still reachable

  ASSERT_TRUE(firewall::Remove(applied, runner_));
  in(a_, {"ip", "-4", "route", "show", "table", "51820"}, &routes);
  EXPECT_EQ(str::trim(routes), "");
  EXPECT_TRUE(ping("198.51.100.9"));  // without it this was a leak: the test above means something
  st = firewall::Remove(applied, runner_);
  EXPECT_TRUE(st) << st.error().message();

  // wg-quick down cannot read a dead interface's table, so its rules are ours to drop, twice over.
  std::string rules;
  // The first pass deletes the pair and the second finds nothing to delete, which must count as
  // success too.
  for (int i = 0; i < 2; ++i) {
    st = firewall::DropTunnelRules(51820, runner_);
    EXPECT_TRUE(st) << st.error().message();
    in(a_, {"ip", "-4", "rule", "show"}, &rules);
    // The system's own main rule has to survive. It can be recognised by "lookup main" because the
    // suppress rule, which contains the same words, is asserted to be absent.
    EXPECT_THAT(rules, AllOf(Not(HasSubstr("51820")), Not(HasSubstr("suppress_prefixlength")),
                             HasSubstr("lookup main")));
  }
}

TEST_F(Lab, TunnelTableReadsWgQuicksFwmark) {
  if (!proc::lookPath("wg")) GTEST_SKIP() << "needs wg";
  // The kernel's WireGuard where there is one, else wireguard-go (whose control socket lives outside
  // the namespace, hence a name of this test's own).
  std::string dev = "ztwg" + std::to_string(::getpid() % 100000);
  // If the kernel cannot create the interface, the userspace program is tried, and the test is
  // skipped only when that is missing as well. The name is at most nine characters long, within
  // the 15 that Linux allows.
  if (!in(a_, {"ip", "link", "add", dev, "type", "wireguard"})) {
    if (!proc::lookPath("wireguard-go")) GTEST_SKIP() << "neither a WireGuard kernel module nor wireguard-go";
    ASSERT_TRUE(in(a_, {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", dev}));
  }
  auto t = firewall::TunnelTable(dev, runner_);
  ASSERT_TRUE(t) << t.error().message();
  // A new interface has no fwmark, and 0 reports that as having no table of its own.
  EXPECT_EQ(*t, 0u);
  // wg-quick uses one number as both mark and routing table, so the mark read back from the
  // interface is the table to protect.
  ASSERT_TRUE(in(a_, {"wg", "set", dev, "fwmark", "51821"}));
  t = firewall::TunnelTable(dev, runner_);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, 51821u);
  // An interface that does not exist is an error and not 0, so a caller can tell it from a tunnel
  // without a mark.
  EXPECT_FALSE(firewall::TunnelTable("nosuch0", runner_));
  in(a_, {"ip", "link", "del", dev});  // wireguard-go ends with its interface
}

}  // namespace
