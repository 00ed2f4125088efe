/*
 * Checks the path from raw routing messages to the decision to react. Recorded Linux bytes and
 * hand-built macOS messages go through the parsers and are compared as the text that Describe
 * gives. Link events then pass through a LinkBook, which drops repeats and fills in names, before
 * IsNetworkChange judges them. Separate tables drive the debouncer with made-up times and the
 * gateway choice with command output. The live test does the whole round against a real kernel,
 * inside a network namespace that it creates and removes.
 */
#include "netmon/netmon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "netmon/gateway.h"
#include "netmon_fixtures.h"

namespace {

using netmon::Event;
using netmon::EventKind;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Takes two digits per byte, so "0a1f" gives 0x0a and 0x1f. An odd last digit is dropped by the
// loop's bound, and an empty string gives no bytes.
std::vector<std::byte> fromHex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Comparing text instead of events makes a failed match readable, and it covers the wording of
// Describe as well.
std::vector<std::string> described(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(netmon::Describe(e));
  return out;
}

#if defined(__linux__)

// The reference points into the list that recordedNetlink() hands out, so that list has to outlive
// the call.
const netmon_fixtures::Recorded& recorded(std::string_view name) {
  for (const auto& r : netmon_fixtures::recordedNetlink()) {
    if (r.name == name) return r;
  }
  // A misspelt step name stops the test here instead of being compared as a step without events.
  throw std::runtime_error("no recorded step " + std::string(name));
}

// Every recorded read is parsed on its own, as it came from the socket, and the events are joined
// in order of arrival.
std::vector<Event> parseStep(const netmon_fixtures::Recorded& step) {
  std::vector<Event> out;
  for (auto hex : step.reads) {
    auto events = netmon::detail::parseNetlink(fromHex(hex));
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

// What the kernel said after each command of netmon_record.py (in a fresh namespace: ztnm1 is link
// 2, its peer ztnm0 link 3). Route messages name only the index; link messages carry the name.
TEST(NetlinkParse, RecordedMessages) {
  struct {
    const char* step;
    std::vector<std::string> want;
  } cases[] = {
      {"link_created", {"link-down ztnm1 (2)", "link-down ztnm0 (3)"}},
      // Up without carrier is still down: the peer is not up yet when ztnm0 comes up.
      {"links_up", {"link-down ztnm1 (2)", "link-down ztnm0 (3)", "link-up ztnm0 (3)", "link-up ztnm1 (2)"}},
      {"address_added",
       {"route-added 10.9.0.2/32 dev ? (3) table 255", "route-added 10.9.0.0/24 dev ? (3) table 254",
        "route-added 10.9.0.255/32 dev ? (3) table 255"}},
      {"default_added", {"route-added 0.0.0.0/0 via 10.9.0.1 dev ? (3) table 254"}},
      {"pin_added", {"route-added 198.18.5.1/32 via 10.9.0.1 dev ? (3) table 254"}},
      {"default_replaced", {"route-changed 0.0.0.0/0 via 10.9.0.254 dev ? (3) table 254"}},
      // Tables above 255 are named only in RTA_TABLE.
      {"tunnel_table_added", {"route-added 0.0.0.0/0 dev ? (3) table 51820"}},
      {"multipath_added", {"route-added 203.0.113.0/24 via 10.9.0.1 dev ? (3) table 254"}},
      {"pin_deleted", {"route-deleted 198.18.5.1/32 via 10.9.0.1 dev ? (3) table 254"}},
      // The peer going down takes ztnm0's carrier: ztnm0 stays administratively up.
      {"carrier_lost", {"link-down ztnm1 (2)", "link-down ztnm0 (3)"}},
      {"carrier_back", {"link-down ztnm1 (2)", "link-up ztnm1 (2)", "link-up ztnm0 (3)"}},
      // No route message at all: Linux drops the link's routes silently.
      {"link_down", {"link-down ztnm0 (3)", "link-down ztnm1 (2)"}},
      {"link_deleted",
       {"link-down ztnm1 (2)", "route-deleted 10.9.0.2/32 dev ? (3) table 255", "link-down ztnm0 (3)",
        "link-down ztnm1 (2)"}},
  };
  // A step added to the recording without a row here fails at once.
  ASSERT_EQ(std::size(cases), netmon_fixtures::recordedNetlink().size());
  for (const auto& c : cases) {
    EXPECT_THAT(described(parseStep(recorded(c.step))), ElementsAreArray(c.want)) << c.step;
  }
}

// Several messages in one read, as a dump or a busy kernel delivers them, and every cut of such a
// read: a message that does not fit whole is never reported, nor anything after it.
TEST(NetlinkParse, BatchesAndTruncatedReads) {
  std::vector<std::byte> batch;
  std::vector<size_t> ends;
  for (const char* step : {"default_added", "pin_added", "multipath_added", "link_down"}) {
    for (auto hex : recorded(step).reads) {
      auto bytes = fromHex(hex);
      batch.insert(batch.end(), bytes.begin(), bytes.end());
      // Offset just past this read in the joined bytes; the cuts below are measured against these
      // offsets.
      ends.push_back(batch.size());
    }
  }
  const auto whole = netmon::detail::parseNetlink(batch);
  // The count below works only if every recorded read used here holds one message that yields one
  // event, so this is checked first.
  ASSERT_EQ(whole.size(), ends.size());
  // The upper bound is included, so the last round parses the uncut batch.
  for (size_t cut = 0; cut <= batch.size(); ++cut) {
    // A message counts once its last byte is inside the cut: for one that ends at offset 100, a
    // cut at 99 leaves it out and a cut at 100 takes it in.
    const size_t complete = std::count_if(ends.begin(), ends.end(), [&](size_t end) { return end <= cut; });
    auto events = netmon::detail::parseNetlink(std::span(batch).first(cut));
    // This has to stop the test on a mismatch, since the comparison below walks `whole` for as
    // many events as were returned and could run past its end.
    ASSERT_EQ(events.size(), complete) << "cut at " << cut;
    EXPECT_TRUE(std::equal(events.begin(), events.end(), whole.begin())) << "cut at " << cut;
  }
}

// Lengths inside a message that lie: the parser keeps to the bytes it was given.
TEST(NetlinkParse, LyingLengths) {
  // The offsets in the table count from the start of this read, so the message must be the first
  // thing in it.
  const auto pin = fromHex(recorded("pin_added").reads.at(0));
  // Each row overwrites one 16-bit length field. Offset 0 is the low half of the message length,
  // and 36 is the length of the destination attribute.
  struct {
    const char* what;
    size_t offset;
    uint16_t value;
    std::vector<std::string> want;
  } cases[] = {
      {"message longer than the read", 0, 0x7fff, {}},
      {"message shorter than its header", 0, 8, {}},
      // Attributes start at 28: RTA_TABLE (8 bytes), then RTA_DST at 36.
      {"attribute longer than the message", 36, 0x400, {"route-added 0.0.0.0/32 table 254"}},
      {"attribute shorter than its header", 36, 2, {"route-added 0.0.0.0/32 table 254"}},
      // A short attribute is skipped; the ones after it still count.
      {"destination of the wrong size", 36, 6, {"route-added 0.0.0.0/32 via 10.9.0.1 dev ? (3) table 254"}},
  };
  // With a broken attribute the message is still reported, using what was read so far: the table
  // is known, the prefix length 32 stays, and the destination reads 0.0.0.0. Length 6 differs from
  // 0x400 and 2: four header bytes leave two for the address, too few for IPv4, yet 6 rounds up to
  // 8, where the next attribute really begins. That is why gateway and device are still found.
  for (const auto& c : cases) {
    auto bytes = pin;
    // Written through memcpy because the field is part of a byte array; the value goes in with the
    // machine's own byte order, which netlink uses.
    std::memcpy(bytes.data() + c.offset, &c.value, sizeof c.value);
    EXPECT_THAT(described(netmon::detail::parseNetlink(bytes)), ElementsAreArray(c.want)) << c.what;
  }
}

// The recorded run as the reaction side sees it: repeats of a link's state dropped, interfaces named
// from what the link messages said, and only changes of the network outside the tunnel and our own
// pins answered.
TEST(NetlinkParse, RecordedRunThroughLinkBookAndFilter) {
  // The rows depend on each other and must stay in recorded order. For example, links_up begins
  // with two link-down events that repeat the state left by link_created, so only the two link-up
  // events remain.
  struct {
    const char* step;
    bool reacts;
    std::vector<std::string> links;  // link events left after settling
  } cases[] = {
      {"link_created", true, {"link-down ztnm1 (2)", "link-down ztnm0 (3)"}},
      {"links_up", true, {"link-up ztnm0 (3)", "link-up ztnm1 (2)"}},
      {"address_added", true, {}},  // the connected route in the main table
      {"default_added", true, {}},
      {"pin_added", false, {}},
      {"default_replaced", true, {}},
      {"tunnel_table_added", false, {}},
      {"multipath_added", true, {}},
      {"pin_deleted", false, {}},
      {"carrier_lost", true, {"link-down ztnm1 (2)", "link-down ztnm0 (3)"}},
      {"carrier_back", true, {"link-up ztnm1 (2)", "link-up ztnm0 (3)"}},
      {"link_down", true, {"link-down ztnm0 (3)", "link-down ztnm1 (2)"}},
      {"link_deleted", false, {}},  // both were down already; only a local route went
  };
  // One book serves the whole run, since a repeat can only be recognised from earlier steps. Its
  // lookup function returns an empty name for every index, so a name found in an event must have
  // come from a link message.
  netmon::detail::LinkBook book([](int) { return std::string(); });
  // No link in the recording is called xturn0, so the interface rule plays no part here. The pin
  // is ignored by its destination and the tunnel route because of its table.
  const netmon::Ignore ignore{.routes = {"198.18.5.1/32"}, .interface = "xturn0"};
  for (const auto& c : cases) {
    auto events = parseStep(recorded(c.step));
    // Changes the events in place, so it has to run before they are described or judged.
    book.settle(events);
    std::vector<std::string> links;
    bool reacts = false;
    for (const auto& e : events) {
      if (e.kind == EventKind::LinkUp || e.kind == EventKind::LinkDown) links.push_back(netmon::Describe(e));
      // Index 3 is ztnm0 throughout the recording. Route messages were parsed with "?" as the
      // name, so this shows that the book filled it in.
      if (e.ifindex == 3) {
        EXPECT_EQ(e.ifname, "ztnm0") << c.step << ": " << netmon::Describe(e);
      }
      // One relevant event is enough for the whole step.
      reacts = reacts || netmon::IsNetworkChange(e, ignore);
    }
    EXPECT_EQ(reacts, c.reacts) << c.step;
    EXPECT_THAT(links, ElementsAreArray(c.links)) << c.step;
  }
}

#endif  // __linux__

// Several events appear twice, once with the ignore list and once with an empty one. The pair
// shows that the event is dropped because of the list and not for some other reason.
TEST(IsNetworkChange, Table) {
  const netmon::Ignore ignore{.routes = {"198.18.5.1/32", "192.0.2.53/32"}, .interface = "utun4"};
  // Gateway and index are the same in all route rows, so only the kind, destination, interface
  // name and table can make a difference.
  auto route = [](EventKind k, std::string dst, std::string dev, uint32_t table = netmon::kMainTable) {
    return Event{
        .kind = k, .destination = dst, .gateway = "10.0.0.1", .ifindex = 4, .ifname = dev, .table = table};
  };
  struct {
    Event e;
    netmon::Ignore ignore;
    bool want;
  } cases[] = {
      {route(EventKind::RouteDeleted, "0.0.0.0/0", "en0"), ignore, true},
      {route(EventKind::RouteChanged, "0.0.0.0/0", "en0"), ignore, true},
      {route(EventKind::RouteAdded, "10.1.0.0/16", ""), ignore, true},  // an interface already gone
      {route(EventKind::RouteAdded, "198.18.5.1/32", "en0"), ignore, false},
      {route(EventKind::RouteDeleted, "192.0.2.53/32", "en0"), ignore, false},
      {route(EventKind::RouteAdded, "198.18.5.1/32", "en0"), {}, true},
      {route(EventKind::RouteAdded, "0.0.0.0/1", "utun4"), ignore, false},
      {route(EventKind::RouteAdded, "0.0.0.0/1", "utun4"), {}, true},
      {route(EventKind::RouteAdded, "0.0.0.0/0", "wg0", 51820), ignore, false},
      {route(EventKind::RouteAdded, "10.0.0.7/32", "en0", 255), ignore, false},
      {route(EventKind::RouteAdded, "0.0.0.0/0", "en0", netmon::kInterfaceScoped), ignore, false},
      {Event{.kind = EventKind::LinkDown, .ifindex = 2, .ifname = "en0"}, ignore, true},
      {Event{.kind = EventKind::LinkUp, .ifindex = 9, .ifname = "utun4"}, ignore, false},
      {Event{.kind = EventKind::LinkUp, .ifindex = 9, .ifname = ""}, ignore, true},
      {Event{.kind = EventKind::Lost}, ignore, true},
      {Event{.kind = EventKind::Other, .ifindex = 2, .ifname = "en0"}, ignore, false},
  };
  // A missing name is not taken for the tunnel: a route or link event with an empty interface name
  // still counts as a change. A Lost event counts although it names neither route nor link.
  for (const auto& c : cases) {
    EXPECT_EQ(netmon::IsNetworkChange(c.e, c.ignore), c.want) << netmon::Describe(c.e);
  }
}

// macOS routing messages laid out by the public ABI (x86-64 <net/route.h>, <net/if.h>,
// <net/if_dl.h>), with the field offsets written out here independently of the parser.
namespace mac {

using Bytes = std::vector<uint8_t>;

// memcpy allows any offset, aligned or not. There is no bounds check, so the buffer must already
// reach past off + 1.
void put16(Bytes& b, size_t off, uint16_t v) {
  std::memcpy(b.data() + off, &v, 2);
}
void put32(Bytes& b, size_t off, uint32_t v) {
  std::memcpy(b.data() + off, &v, 4);
}

// A 16-byte IPv4 socket address: its own length, family 2 (AF_INET), a zero port, the address at
// offset 4 and eight zero bytes.
Bytes inet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}
// A netmask as the kernel sends it: cut after its last non-zero byte, family 0 ({} for 0.0.0.0).
Bytes mask(Bytes bytes) {
  if (bytes.empty()) return {0};
  // For mask({255, 240}) this gives length 6, three zero bytes and then 255 and 240; build() adds
  // two bytes of padding that the length does not count.
  Bytes out{static_cast<uint8_t>(4 + bytes.size()), 0, 0, 0};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}
// A link-layer address that names an interface: index at 2, length of the name at 5, the name
// itself from 8. The structure has 20 bytes, so names used here must fit into 12.
Bytes link(uint16_t index, std::string name) {
  Bytes out(20, 0);
  out[0] = 20;
  out[1] = 18;  // AF_LINK
  put16(out, 2, index);
  out[5] = static_cast<uint8_t>(name.size());
  std::memcpy(out.data() + 8, name.data(), std::min<size_t>(name.size(), 12));
  return out;
}
// The address stays zero, because the family alone must be enough for the parser to pass the route
// over.
Bytes inet6() {
  Bytes out(28, 0);
  out[0] = 28;
  out[1] = 30;  // AF_INET6
  return out;
}

// Bits of the address mask in a message header. They tell which socket addresses follow, and these
// follow in ascending order of their bits.
enum : int { kDst = 0x1, kGateway = 0x2, kNetmask = 0x4, kIfp = 0x10 };

// Input for build(), with defaults for a valid "route added" message. `addrs` and `sockaddrs` are
// written separately and not checked against each other: one entry per bit set, in the order of
// the bits, or the parser will read an address in the wrong role.
struct Route {
  uint8_t type = 1;  // RTM_ADD
  int flags = 0x1;   // RTF_UP
  uint16_t index = 0;
  int addrs = 0;
  std::vector<Bytes> sockaddrs;
  int err = 0;
  uint8_t version = 5;
};

// struct rt_msghdr (92 bytes), then the sockaddrs each padded to 4 bytes.
Bytes build(const Route& r) {
  // Starts zeroed, so header fields that are not set below read as zero.
  Bytes b(92, 0);
  b[2] = r.version;
  b[3] = r.type;
  put16(b, 4, r.index);
  put32(b, 8, static_cast<uint32_t>(r.flags));
  put32(b, 12, static_cast<uint32_t>(r.addrs));
  put32(b, 16, 4242);  // rtm_pid
  put32(b, 24, static_cast<uint32_t>(r.err));
  for (const auto& sa : r.sockaddrs) {
    b.insert(b.end(), sa.begin(), sa.end());
    // The next address must start on a multiple of four: 16 bytes need no padding, a 6-byte mask
    // gets 2, and the one-byte zero mask gets 3. Reading sa[0] requires that no entry is empty.
    b.resize(b.size() + (sa[0] == 0 ? 4 - sa.size() : (4 - sa.size() % 4) % 4), 0);
  }
  // The length goes in last, when the size is final. A default route with destination, gateway and
  // zero mask comes to 92 + 16 + 16 + 4 = 128 bytes.
  put16(b, 0, static_cast<uint16_t>(b.size()));
  return b;
}

// struct if_msghdr (112 bytes): ifm_addrs at 4, ifm_flags at 8, ifm_index at 12.
Bytes ifinfo(int flags, uint16_t index, uint8_t type = 0xe) {
  // No addresses follow the header, so the parser cannot learn a name from it and the expected
  // text shows "?".
  Bytes b(112, 0);
  put16(b, 0, 112);
  b[2] = 5;
  b[3] = type;
  put32(b, 8, static_cast<uint32_t>(flags));
  put16(b, 12, index);
  return b;
}

// The span only views `b`; the strings that are returned own their text.
std::vector<std::string> parse(const Bytes& b) {
  return described(netmon::detail::parseRouteSocket(std::as_bytes(std::span(b))));
}

}  // namespace mac

TEST(RouteSocketParse, MessageTable) {
  using namespace mac;
  // Spelt out here because the system header has them only on macOS, while this table runs on
  // Linux too.
  constexpr int UP = 0x1, GATEWAY = 0x2, HOST = 0x4, STATIC = 0x800, LLINFO = 0x400, WASCLONED = 0x20000,
                IFSCOPE = 0x1000000;
  struct {
    const char* what;
    Bytes msg;
    std::vector<std::string> want;
  } cases[] = {
      {"default route added",
       build({.flags = UP | GATEWAY | STATIC, .index = 4, .addrs = kDst | kGateway | kNetmask,
              .sockaddrs = {inet(0, 0, 0, 0), inet(192, 168, 1, 1), mask({})}}),
       {"route-added 0.0.0.0/0 via 192.168.1.1 dev ? (4) table 254"}},
      {"host route pinned by route(8)",
       build({.flags = UP | GATEWAY | HOST | STATIC, .addrs = kDst | kGateway,
              .sockaddrs = {inet(198, 18, 5, 1), inet(192, 168, 1, 1)}}),
       {"route-added 198.18.5.1/32 via 192.168.1.1 table 254"}},
      {"tunnel's half of the address space, gateway is the interface",
       build({.type = 2, .flags = UP | STATIC, .index = 0, .addrs = kDst | kGateway | kNetmask,
              .sockaddrs = {inet(0, 0, 0, 0), link(17, "utun4"), mask({0x80})}}),
       {"route-deleted 0.0.0.0/1 dev utun4 (17) table 254"}},
      {"gateway changed, interface named by RTA_IFP",
       build({.type = 3, .flags = UP | GATEWAY, .index = 5, .addrs = kDst | kGateway | kNetmask | kIfp,
              .sockaddrs = {inet(0, 0, 0, 0), inet(10, 0, 0, 1), mask({}), link(5, "en1")}}),
       {"route-changed 0.0.0.0/0 via 10.0.0.1 dev en1 (5) table 254"}},
      {"network route with a cut netmask",
       build({.flags = UP, .index = 4, .addrs = kDst | kGateway | kNetmask,
              .sockaddrs = {inet(172, 16, 9, 9), link(4, "en0"), mask({255, 240})}}),
       {"route-added 172.16.0.0/12 dev en0 (4) table 254"}},
      {"an address gateway without RTF_GATEWAY is not a next hop",
       build({.flags = UP | HOST, .index = 17, .addrs = kDst | kGateway,
              .sockaddrs = {inet(10, 77, 0, 1), inet(10, 77, 0, 2)}}),
       {"route-added 10.77.0.1/32 dev ? (17) table 254"}},
      {"interface-scoped default",
       build({.flags = UP | GATEWAY | IFSCOPE, .index = 4, .addrs = kDst | kGateway | kNetmask,
              .sockaddrs = {inet(0, 0, 0, 0), inet(192, 168, 1, 1), mask({})}}),
       {"route-added 0.0.0.0/0 via 192.168.1.1 dev ? (4) table 0"}},
      {"failed request echoed to every listener",
       build({.flags = UP | GATEWAY, .addrs = kDst | kGateway, .sockaddrs = {inet(0, 0, 0, 0), inet(1, 2, 3, 4)},
              .err = 17}),
       {"other"}},
      {"neighbour entry",
       build({.flags = UP | HOST | LLINFO, .index = 4, .addrs = kDst | kGateway,
              .sockaddrs = {inet(192, 168, 1, 7), link(4, "en0")}}),
       {"other"}},
      {"cloned route",
       build({.flags = UP | HOST | WASCLONED, .index = 4, .addrs = kDst | kGateway,
              .sockaddrs = {inet(93, 184, 216, 34), inet(192, 168, 1, 1)}}),
       {"other"}},
      {"IPv6 route", build({.addrs = kDst, .sockaddrs = {inet6()}}), {"other"}},
      {"no destination", build({.addrs = kGateway, .sockaddrs = {inet(1, 2, 3, 4)}}), {"other"}},
      {"RTM_GET answer", build({.type = 4, .addrs = kDst, .sockaddrs = {inet(0, 0, 0, 0)}}), {"other"}},
      {"another message version", build({.addrs = kDst, .sockaddrs = {inet(0, 0, 0, 0)}, .version = 4}), {"other"}},
      {"link up and running", ifinfo(0x1 | 0x2 | 0x40 | 0x8000, 4), {"link-up ? (4)"}},
      {"link up without carrier", ifinfo(0x1 | 0x2 | 0x8000, 4), {"link-down ? (4)"}},
      {"link down", ifinfo(0x2 | 0x8000, 4), {"link-down ? (4)"}},
      {"address added (RTM_NEWADDR)", ifinfo(0x1 | 0x40, 4, 0xc), {"other"}},
      {"header cut short", [] { auto b = ifinfo(0x41, 4); b.resize(60); put16(b, 0, 60); return b; }(), {"other"}},
      {"sockaddr running past the message",
       [] {
         auto b = build({.flags = UP | GATEWAY, .addrs = kDst | kGateway,
                         .sockaddrs = {inet(0, 0, 0, 0), inet(10, 0, 0, 1)}});
         // Header (92) plus destination (16) is offset 108, the length byte of the gateway. Only
         // 16 bytes are left there, so the gateway is dropped and the route is reported without
         // one.
         b[92 + 16] = 200;  // the gateway claims 200 bytes
         return b;
       }(),
       {"route-added 0.0.0.0/32 table 254"}},
      {"two messages in one read",
       [] {
         // The second message starts right behind the 112 bytes of the first, and the parser finds
         // it through the first one's length field.
         auto b = ifinfo(0x41, 2);
         auto r = build({.type = 2, .flags = UP | GATEWAY, .index = 2, .addrs = kDst | kGateway | kNetmask,
                         .sockaddrs = {inet(0, 0, 0, 0), inet(10, 0, 0, 1), mask({})}});
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }(),
       {"link-up ? (2)", "route-deleted 0.0.0.0/0 via 10.0.0.1 dev ? (2) table 254"}},
      {"message longer than the read", [] { auto b = ifinfo(0x41, 2); b.resize(100); return b; }(), {}},
      {"empty read", {}, {}},
  };
  // Two outcomes look alike but differ: a message that is whole but malformed or of no interest
  // gives "other", while one whose length runs past the read gives no event.
  for (const auto& c : cases) EXPECT_THAT(parse(c.msg), ElementsAreArray(c.want)) << c.what;
}

// Each step: at `ms`, either a change ('n'), a question whether the reaction is due ('d', want 0/1)
// or the deadline the poll would wait for ('t', want ms or -1 for none).
TEST(Debouncer, Table) {
  // `want` has no meaning for a change ('n') and keeps its default there.
  struct Step {
    char op;
    int ms;
    int want = 0;
  };
  // Two limits are at work: 500 ms after the last change and 2000 ms after the first. With changes
  // from 0 to 1600 ms, quiet would end at 2100, so the deadline is 2000, and another change at
  // 1900 does not move it. Once that reaction was handed out, a change at 2100 opens a new burst
  // that is due at 2600.
  struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing pending", {{'t', 0, -1}, {'d', 5000, 0}}},
      {"one change, 500 ms of quiet",
       {{'n', 100}, {'t', 100, 600}, {'d', 599, 0}, {'d', 600, 1}, {'d', 601, 0}}},
      {"a burst is one reaction after its last change",
       {{'n', 0}, {'n', 200}, {'n', 400}, {'t', 400, 900}, {'d', 899, 0}, {'d', 900, 1}, {'t', 900, -1}}},
      {"a change that never settles is followed after 2 s",
       {{'n', 0},
        {'n', 400},
        {'n', 800},
        {'n', 1200},
        {'n', 1600},
        {'t', 1600, 2000},
        {'n', 1900},
        {'d', 1999, 0},
        {'d', 2000, 1},
        {'n', 2100},
        {'t', 2100, 2600}}},
      {"late question after a quiet burst", {{'n', 0}, {'d', 10000, 1}, {'d', 10001, 0}}},
      {"a change after the reaction starts a new burst",
       {{'n', 0}, {'d', 500, 1}, {'n', 700}, {'t', 700, 1200}, {'d', 1199, 0}, {'d', 1200, 1}}},
  };
  for (const auto& c : cases) {
    netmon::Debouncer d;
    // All times are computed from a fixed point, so nothing sleeps and the speed of the machine
    // has no influence.
    const auto t0 = netmon::Debouncer::Clock::time_point{} + std::chrono::hours(1);
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    for (const auto& s : c.steps) {
      const std::string where = std::string(c.what) + ", " + s.op + " at " + std::to_string(s.ms);
      if (s.op == 'n') d.note(at(s.ms));
      if (s.op == 'd') {
        // Asking is not neutral: a "yes" uses up the pending reaction, which is why the same
        // question 1 ms later gets a "no". Steps therefore cannot be reordered.
        EXPECT_EQ(d.due(at(s.ms)), s.want == 1) << where;
      }
      if (s.op == 't') {
        auto deadline = d.nextDeadline();
        if (s.want < 0) {
          EXPECT_FALSE(deadline.has_value()) << where;
        } else {
          EXPECT_EQ(deadline, std::optional(at(s.want))) << where;
        }
      }
    }
  }
}

// Parser and choice are tested as one, from the command's text to the address. Carrier is weighed
// before metric: the linkdown route with metric 100 loses to the live one with metric 200, but is
// still used when nothing else is left.
TEST(DefaultGateway, IpRouteListings) {
  struct {
    const char* what;
    const char* listing;
    const char* tunnel;
    std::optional<std::string> want;
  } cases[] = {
      {"one default", "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n", "xturn0",
       "192.168.1.1"},
      {"lowest metric wins whatever the order",
       "default via 10.0.0.1 dev wlan0 proto dhcp metric 600\n"
       "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
       "xturn0", "192.168.1.1"},
      {"a default through the tunnel is passed over",
       "default via 10.77.0.1 dev xturn0 metric 1\ndefault via 192.168.1.1 dev eth0 metric 100\n", "xturn0",
       "192.168.1.1"},
      {"a default without a gateway names none", "default dev xturn0 scope link\n", "", std::nullopt},
      {"a link without carrier loses to one with",
       "default via 10.0.0.1 dev eth0 metric 100 linkdown\ndefault via 10.201.5.1 dev eth1 metric 200\n",
       "xturn0", "10.201.5.1"},
      {"only a dead link left still names its gateway", "default via 10.0.0.1 dev eth0 linkdown\n", "xturn0",
       "10.0.0.1"},
      {"multipath: the first next hop",
       "default proto static metric 1024 \n\tnexthop via 10.0.0.1 dev eth0 weight 1 \n"
       "\tnexthop via 10.0.1.1 dev eth1 weight 1 \n",
       "xturn0", "10.0.0.1"},
      {"not unicast", "unreachable default metric 4278198272\nblackhole default\n", "", std::nullopt},
      {"other routes are not the default",
       "10.0.0.0/24 via 10.0.0.1 dev eth0\n198.18.5.1 via 192.168.1.1 dev eth0\n", "", std::nullopt},
      {"a gateway that is not an IPv4 address", "default via fe80::1 dev eth0\n", "", std::nullopt},
      {"empty", "", "xturn0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netmon::ChooseDefaultGateway(netmon::ParseIpRoutes(c.listing), c.tunnel), c.want) << c.what;
  }
}

// In the first listing the two /1 halves are no default routes, although together they cover
// everything. The second default has a link number as its gateway and belongs to the tunnel, which
// leaves 192.168.1.1.
TEST(DefaultGateway, NetstatListings) {
  // What wg-quick leaves behind on macOS: the whole address space in two halves through the utun.
  const char* withTunnel =
      "Routing tables\n\nInternet:\n"
      "Destination        Gateway            Flags        Netif Expire\n"
      "0/1                utun4              USc          utun4\n"
      "default            192.168.1.1        UGScg          en0\n"
      "default            link#17            UCSIg        utun4\n"
      "127                127.0.0.1          UCS            lo0\n"
      "128.0/1            utun4              USc          utun4\n"
      "192.168.1          link#4             UCS            en0      !\n"
      "192.168.1.1/32     link#4             UCS            en0      !\n"
      "192.168.1.1        a0:b1:c2:d3:e4:f5  UHLWIir        en0   1195\n";
  struct {
    const char* what;
    std::string listing;
    const char* tunnel;
    std::optional<std::string> want;
  } cases[] = {
      {"tunnel up", withTunnel, "utun4", "192.168.1.1"},
      {"unscoped before scoped", "default 10.0.0.1 UGScIg en1\ndefault 192.168.1.1 UGScg en0\n", "utun4",
       "192.168.1.1"},
      {"only scoped ones left", "default 10.0.0.1 UGScIg en1\n", "utun4", "10.0.0.1"},
      {"a default through another utun with a gateway address", "default 10.8.0.1 UGSc utun4\n", "utun4",
       std::nullopt},
      {"a route that is not up", "default 192.168.1.1 GSc en0\n", "", std::nullopt},
      {"headings only", "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netmon::ChooseDefaultGateway(netmon::ParseNetstatRoutes(c.listing), c.tunnel), c.want)
        << c.what;
  }
}

#if defined(__linux__)

// A network namespace of the test's own, removed at the end, so that the machine's routes are never
// touched.
class Namespace {
 public:
  // The process id keeps test processes running at the same time from sharing a name.
  Namespace() : name_("zt-nm-" + std::to_string(::getpid())) {
    ip({"netns", "add", name_});
    // Success is judged by the file that `ip netns add` leaves behind, since inside() opens
    // exactly that file.
    ok_ = ::access(("/var/run/netns/" + name_).c_str(), F_OK) == 0;
  }
  // Runs on every way out of the test, skips and failed assertions included; a failed deletion is
  // ignored.
  ~Namespace() { ip({"netns", "del", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs `fn` on a thread that has entered the namespace: sockets it opens and children it starts
  // live there.
  template <class F>
  auto inside(F fn) {
    // setns changes only the calling thread, so the work gets a thread of its own and the test's
    // main thread stays in the machine's namespace. The call waits in get(), which keeps `this`
    // valid meanwhile and passes on an exception thrown in the thread.
    return std::async(std::launch::async,
                      [this, fn]() mutable {
                        // Closed on exec, so that the `ip` children do not inherit the descriptor.
                        // It can be closed after setns, because the thread then belongs to the
                        // namespace itself.
                        int nsfd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0)
                          throw std::runtime_error("setns failed");
                        ::close(nsfd);
                        return fn();
                      })
        .get();
  }

  // True only if the program could be started and ended well. Its output is discarded, so a
  // failure shows only through the result.
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto child = proc::spawn({.argv = args, .out = proc::Output::Null});
    return child && (*child)->wait().ok();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Waits up to five seconds for an event that `match` accepts, collecting everything read meanwhile.
bool awaitEvent(netmon::Monitor& m, const std::function<bool(const Event&)>& match,
                std::vector<Event>* seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    // The short wait lets the loop look at its deadline again. The result of poll is not needed: a
    // read with nothing waiting returns an empty list.
    pollfd p{.fd = m.fd(), .events = POLLIN};
    ::poll(&p, 1, 200);
    auto events = m.readEvents();
    // A failed read ends the wait at once, and `seen` still holds what came before it.
    if (!events) return false;
    seen->insert(seen->end(), events->begin(), events->end());
    // The whole batch has been added by now, so `seen` may also contain events that came after the
    // match.
    if (std::any_of(events->begin(), events->end(), match)) return true;
  }
  return false;
}

TEST(MonitorLive, SeesRouteAddAndLinkDownInNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace";
  // The monitor must be opened in here as well, since a netlink socket reports on the namespace it
  // was created in. A failed ASSERT leaves only this lambda, which is all that remains of the
  // test.
  ns.inside([] {
    auto opened = netmon::Monitor::Open();
    ASSERT_TRUE(opened) << opened.error().message();
    netmon::Monitor m = std::move(*opened);
    // Without this flag the `ip` commands started below would inherit the monitor's socket.
    EXPECT_TRUE(::fcntl(m.fd(), F_GETFD) & FD_CLOEXEC);
    // Nothing waiting: the read returns at once with nothing.
    auto none = m.readEvents();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto run = [](std::string cmd) { return Namespace::ip(str::fields(cmd)); };
    // The pair is created after the monitor was opened, so its names and states reach the monitor
    // as messages.
    ASSERT_TRUE(run("link add ztnm0 type veth peer name ztnm1"));
    ASSERT_TRUE(run("addr add 10.9.0.2/24 dev ztnm0"));
    // One end of a veth pair has carrier only while the other is up; ztnm0 could not report
    // link-up if its peer stayed down.
    ASSERT_TRUE(run("link set ztnm1 up"));
    ASSERT_TRUE(run("link set ztnm0 up"));
    std::vector<Event> seen;
    ASSERT_TRUE(awaitEvent(
        m, [](const Event& e) { return e.kind == EventKind::LinkUp && e.ifname == "ztnm0"; }, &seen))
        << testing::PrintToString(described(seen));
    ASSERT_TRUE(m.drain());  // the connected route may trail the link

    // A route the reaction pinned itself is no change of the network; the default route is.
    ASSERT_TRUE(run("route add 198.18.5.1/32 via 10.9.0.1"));
    pollfd p{.fd = m.fd(), .events = POLLIN};
    // The message must have arrived before the drain, or the "no change" below would prove
    // nothing.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    auto own = m.drain({.routes = {"198.18.5.1/32"}});
    ASSERT_TRUE(own);
    // The read succeeded and took the message in, but the only route in it is on the ignore list.
    EXPECT_FALSE(*own);

    ASSERT_TRUE(run("route add default via 10.9.0.1"));
    // Emptied so that the exact comparison below sees the events of this step alone.
    seen.clear();
    EXPECT_TRUE(awaitEvent(
        m, [](const Event& e) { return e.kind == EventKind::RouteAdded && e.destination == "0.0.0.0/0"; },
        &seen));
    // The kernel assigns the index, so it is looked up instead of written down. The lookup works
    // because this thread is in the namespace.
    const std::string index = std::to_string(::if_nametoindex("ztnm0"));
    EXPECT_THAT(described(seen),
                ElementsAre("route-added 0.0.0.0/0 via 10.9.0.1 dev ztnm0 (" + index + ") table 254"));

    ASSERT_TRUE(run("link set ztnm0 down"));
    seen.clear();
    EXPECT_TRUE(awaitEvent(
        m, [](const Event& e) { return e.kind == EventKind::LinkDown && e.ifname == "ztnm0"; }, &seen))
        << testing::PrintToString(described(seen));
    EXPECT_TRUE(
        std::any_of(seen.begin(), seen.end(), [](const Event& e) { return netmon::IsNetworkChange(e, {}); }));
  });
}

#endif  // __linux__

}  // namespace
