#pragma once
// Leak protection around a connected tunnel: nothing leaves the machine in the clear while the tunnel
// is meant to be up, whatever breaks underneath. A `Plan` says what to protect; pure functions
// render it as each platform's rules (an nftables table and a blackhole route on Linux, a pf anchor
// and scoped reject routes on macOS); `Apply` puts them in place step by step through base/process
// (never a shell), handing the caller an `Applied` record before every step so that the crash record
// always names at least what is in place; `Remove` undoes an `Applied` in reverse order, and every
// step of both is harmless when repeated, so teardown, crash recovery and cleanup may all run it.
//
// Linux. One table of our own, `inet zepra_tunlet`, with an output chain: only locally-originated
// traffic is ours to guard (forwarded traffic of containers and virtual machines is left to whoever
// set up the forwarding). Traffic to loopback and into the tunnel always passes. Unless IPv6 is kept
// on purpose, IPv6 may only reach link-local addresses and send the neighbour-discovery and
// multicast-listener messages a link needs; the rest is dropped (locally this fails the send at once
// with "operation not permitted", so programs fall back to IPv4 without waiting). In strict mode
// IPv4 may only reach the pinned addresses, DHCP servers and the LAN subnets, and DNS (port 53)
// only the pinned addresses: a resolver on the LAN sees no name unless it is pinned for the relay. Replies of established
// connections get no exception: a connection opened in the clear before the tunnel came up must not
// go on in the clear. The table is loaded in one nft transaction that first drops any previous copy,
// so applying a changed plan replaces the rules atomically, with no gap.
// wg-quick routes everything through a table of its own (51820, or the next free one; it sets the
// interface's fwmark to the same number). A blackhole default route of the lowest priority in that
// table drops the traffic when the tunnel interface goes away and takes its routes with it; pinned
// host routes and the LAN subnet sit in the main table, which wg-quick consults first, so they keep
// working. The blackhole must be added after wg-quick has chosen its table and removed before the
// next wg-quick up: a table that still holds a route makes wg-quick pick another one.
//
// macOS. The BSD route tool has no metrics and cannot hold two routes to one destination in one
// scope, so a reject route "behind" wg-quick's 0.0.0.0/1 and 128.0.0.0/1 routes is not possible in
// the unscoped table. The reject routes go into the LAN interface's scope instead (-ifscope), where
// they coexist with the tunnel's routes: unscoped lookups fall back to the primary interface's scope
// once the tunnel routes are gone, and programs bound to the LAN interface meet them directly.
// The filter is a pf anchor under "com.apple/", because the stock /etc/pf.conf evaluates only
// anchors there, and we do not edit the system's main ruleset. pf is enabled with a reference
// (`pfctl -E`), whose token is recorded and released on removal (`pfctl -X`), so pf stays on only
// while someone else still needs it. Neither the routing behaviour nor the pf rules can be run on
// this Linux build machine; their text is unit-tested only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace firewall {

enum class Platform { Linux, MacOS };
Platform systemPlatform();

// The one nftables table and the one pf anchor the engine owns.
inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "zepra_tunlet";
inline constexpr std::string_view kPfAnchor = "com.apple/zepra.tunlet";
// Strict mode: the nft set and pf table of addresses that may leave outside the tunnel.
inline constexpr std::string_view kPinnedSet = "pinned";
// The lowest route priority Linux knows: any other default route in the table wins over ours.
inline constexpr uint32_t kLowestPriority = 4294967295u;

struct Plan {
  std::string tunnel;                   // the tunnel interface: "wg0", "utun4"
  uint32_t table = 0;                   // Linux: wg-quick's routing table (TunnelTable); 0: none
  bool keepIPv6 = false;                // leave IPv6 outside the tunnel on purpose
  bool strict = false;                  // IPv4 only to the tunnel, the pinned addresses, DHCP, LAN
  std::vector<std::string> pinned;      // IPv4 literals: relay peer, TURN servers, resolvers
  std::vector<std::string> lanSubnets;  // IPv4 prefixes, "192.168.1.0/24"
  std::string lanInterface;             // "eth0", "en0"; empty: unknown (rules then name none)
  std::string lanGateway;               // macOS: the gateway the scoped reject routes point at
};

// Whether every name and address in the plan is what it claims to be. Rendered rules are a
// program for nft and pfctl, so nothing unchecked reaches them: an interface name must be a plain
// interface name, and addresses and prefixes are re-printed from their parsed form.
Status Validate(const Plan& plan);

// One log line saying which protection applies.
std::string Describe(const Plan& plan, Platform platform);

// Whether the plan needs a packet filter at all (it does not when IPv6 is kept and strict mode is off).
bool NeedsFilter(const Plan& plan);

using Argv = std::vector<std::string>;

// Linux: the nft program that loads our table, replacing any previous copy in the same transaction;
// and the one that removes it whether or not it exists.
std::string NftRuleset(const Plan& plan);
std::string NftRemoval();
Argv BlackholeAdd(uint32_t table);
// Strict mode: the allowed addresses become exactly `pinned` (invalid entries are left out), in
// one step that never drops an address that stays.
std::string NftPinnedUpdate(const std::vector<std::string>& pinned);
Argv PfPinnedUpdate(const std::vector<std::string>& pinned);
// The deletions of the rules wg-quick added for routing table `table`, found in the output of
// `ip -4 rule show` (or -6): each "... lookup TABLE" rule by its priority, with the
// "lookup main suppress_prefixlength 0" rule wg-quick puts right before it. wg-quick down removes
// them itself only while the interface exists; after wireguard-go died they stay, and every new
// wg-quick up would add another pair.
std::vector<Argv> TunnelRuleDeletions(std::string_view ruleListing, uint32_t table, bool ipv6);
Argv BlackholeDel(uint32_t table);

// What wg-quick keeps in nftables for a tunnel: a table "wg-quick-TUNNEL" per address family.
// wg-quick down removes them only while the interface exists; an interface that went with its
// userspace daemon, or a wg-quick killed with its engine, leaves them behind.
// The families ("ip", "ip6") of those tables in the output of `nft list tables`.
std::vector<std::string> WgQuickTableFamilies(std::string_view tableListing, std::string_view tunnel);
// The firewall mark (wg-quick's routing table, too) that the rules of such a table set, from
// `nft list table FAMILY wg-quick-TUNNEL`; 0 when none is there.
uint32_t WgQuickMark(std::string_view tableRules);

// macOS: the rules of our anchor, and the two scoped reject routes.
std::string PfAnchorRules(const Plan& plan);
std::vector<Argv> RejectRoutesAdd(const std::string& lanInterface, const std::string& gateway);
std::vector<Argv> RejectRoutesDel(const std::string& lanInterface);

// The number in `wg show IFACE fwmark` output ("0xca6c", "51820"), or 0 for "off" or nothing.
uint32_t ParseFwmark(std::string_view output);
// The token in `pfctl -E` output ("Token : 1234"), or "" when it names none.
std::string ParsePfToken(std::string_view output);

// What is (or is about to be) in place, in the words removal needs. Empty fields: not applied.
struct Applied {
  Platform platform = Platform::Linux;
  bool nftTable = false;        // Linux: our table
  uint32_t blackholeTable = 0;  // Linux: the table holding our blackhole default route
  bool pfAnchor = false;        // macOS: our anchor's rules
  std::string pfToken;          // macOS: the pf enable reference to release
  std::string rejectScope;      // macOS: the interface whose scope holds our reject routes

  bool empty() const {
    return !nftTable && blackholeTable == 0 && !pfAnchor && pfToken.empty() && rejectScope.empty();
  }
  bool operator==(const Applied&) const = default;
};

jsonx::Json ToJson(const Applied& applied);
Result<Applied> FromJson(const jsonx::Json& value);

// How commands run: `prefix` goes before every argument vector (tests use
// {"ip", "netns", "exec", NAME} to act inside a network namespace of their own).
struct Runner {
  Argv prefix;
};

// Why the plan cannot be applied with the tools at hand (a missing nft, pfctl, ip or route), in
// words that tell the user what to do; success when everything needed is on PATH.
Status CheckTools(const Plan& plan, Platform platform);

// wg-quick's routing table for `tunnel` (its fwmark), or 0 when it routes through none.
Result<uint32_t> TunnelTable(const std::string& tunnel, const Runner& runner = {});

// Called with the record as it will stand after the next step, before that step runs (and once
// more on macOS when pf hands out its token). An error stops the apply before the step.
using Recorder = std::function<Status(const Applied&)>;

// Applies `plan`: the filter first, then the routes. `applied` grows as steps are recorded; after a
// failure it still names everything that may be in place, for Remove.
Status Apply(const Plan& plan, Platform platform, const Runner& runner, const Recorder& record,
             Applied& applied);

// Strict mode, while applied: makes `pinned` the allowed set (see NftPinnedUpdate).
Status UpdatePinned(const std::vector<std::string>& pinned, Platform platform, const Runner& runner = {});

// Deletes the rules wg-quick left for `table` (see TunnelRuleDeletions), in both families.
Status DropTunnelRules(uint32_t table, const Runner& runner = {});

// Once `tunnel` is gone: deletes wg-quick's nft tables for it and the rules of the routing table
// their rules marked packets for. True when there was something to delete.
Result<bool> DropWgQuickLeftovers(const std::string& tunnel, const Runner& runner = {});

// Removes what `applied` names, in reverse order of Apply. Every step runs even when an earlier one
// fails; the first failure is returned. Removing what is already gone succeeds.
Status Remove(const Applied& applied, const Runner& runner = {});

}  // namespace firewall
