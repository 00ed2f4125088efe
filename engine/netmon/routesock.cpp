// The macOS back-end: a routing socket (PF_ROUTE), which receives a copy of every change made to the
// routing table and of every interface state change.
//
// The parser reads the messages by the byte layout of the public <net/route.h> and <net/if.h> ABI
// rather than through those headers, so that it is built and tested on Linux too. On macOS the
// offsets below are checked against the real structures at compile time.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

#include "netmon/netmon.h"

#if defined(__APPLE__)
#include <fcntl.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif

namespace netmon::detail {
namespace {

// Layout of x86-64 (and arm64) macOS, every field in host byte order.
namespace abi {
// struct rt_msghdr: 92 bytes, the header of every route message.
constexpr size_t kMsgLen = 0;         // u_short, shared by every message type
constexpr size_t kVersion = 2;        // u_char, shared
constexpr size_t kType = 3;           // u_char, shared
constexpr size_t kRtmIndex = 4;       // u_short rtm_index
constexpr size_t kRtmFlags = 8;       // int rtm_flags
constexpr size_t kRtmAddrs = 12;      // int rtm_addrs: which sockaddrs follow the header
constexpr size_t kRtmErrno = 24;      // int rtm_errno: a failed request is echoed to every listener
constexpr size_t kRtMsgHdrSize = 92;  // …, rtm_inits at 32, struct rt_metrics (14 words) at 36
// struct if_msghdr: 112 bytes, the header of RTM_IFINFO.
constexpr size_t kIfmAddrs = 4;        // int ifm_addrs
constexpr size_t kIfmFlags = 8;        // int ifm_flags
constexpr size_t kIfmIndex = 12;       // u_short ifm_index
constexpr size_t kIfMsgHdrSize = 112;  // struct if_data (96 bytes) at 16

constexpr uint8_t kRtmVersion = 5;
constexpr uint8_t kRtmAdd = 0x1, kRtmDelete = 0x2, kRtmChange = 0x3, kRtmIfInfo = 0xe;

constexpr int kRtfGateway = 0x2;
constexpr int kRtfHost = 0x4;
constexpr int kRtfLlInfo = 0x400;       // a neighbour (ARP) entry, not a route
constexpr int kRtfWasCloned = 0x20000;  // cloned for one destination from a network route
constexpr int kRtfIfScope = 0x1000000;  // bound to one interface

constexpr int kIffUp = 0x1, kIffRunning = 0x40;

constexpr int kAfInet = 2, kAfLink = 18;
// The sockaddrs after the header, in this order, each present when its bit is set in the mask.
constexpr int kRtaxDst = 0, kRtaxGateway = 1, kRtaxNetmask = 2, kRtaxIfp = 4, kRtaxMax = 8;
// struct sockaddr_dl: sdl_len, sdl_family, u_short sdl_index, sdl_type, sdl_nlen, sdl_alen,
// sdl_slen, then the name.
constexpr size_t kSdlIndex = 2, kSdlNameLen = 5, kSdlData = 8;
// Each sockaddr is padded to a multiple of 4 bytes; an empty one still takes 4.
constexpr size_t padded(size_t len) {
  return len == 0 ? 4 : (len + 3) & ~size_t{3};
}
}  // namespace abi

#if defined(__APPLE__)
static_assert(offsetof(rt_msghdr, rtm_msglen) == abi::kMsgLen);
static_assert(offsetof(rt_msghdr, rtm_version) == abi::kVersion);
static_assert(offsetof(rt_msghdr, rtm_type) == abi::kType);
static_assert(offsetof(rt_msghdr, rtm_index) == abi::kRtmIndex);
static_assert(offsetof(rt_msghdr, rtm_flags) == abi::kRtmFlags);
static_assert(offsetof(rt_msghdr, rtm_addrs) == abi::kRtmAddrs);
static_assert(offsetof(rt_msghdr, rtm_errno) == abi::kRtmErrno);
static_assert(sizeof(rt_msghdr) == abi::kRtMsgHdrSize);
static_assert(offsetof(if_msghdr, ifm_msglen) == abi::kMsgLen);
static_assert(offsetof(if_msghdr, ifm_version) == abi::kVersion);
static_assert(offsetof(if_msghdr, ifm_type) == abi::kType);
static_assert(offsetof(if_msghdr, ifm_addrs) == abi::kIfmAddrs);
static_assert(offsetof(if_msghdr, ifm_flags) == abi::kIfmFlags);
static_assert(offsetof(if_msghdr, ifm_index) == abi::kIfmIndex);
static_assert(sizeof(if_msghdr) == abi::kIfMsgHdrSize);
static_assert(RTM_VERSION == abi::kRtmVersion);
static_assert(RTM_ADD == abi::kRtmAdd && RTM_DELETE == abi::kRtmDelete && RTM_CHANGE == abi::kRtmChange);
static_assert(RTM_IFINFO == abi::kRtmIfInfo);
static_assert(RTF_GATEWAY == abi::kRtfGateway && RTF_HOST == abi::kRtfHost && RTF_LLINFO == abi::kRtfLlInfo);
static_assert(RTF_WASCLONED == abi::kRtfWasCloned && RTF_IFSCOPE == abi::kRtfIfScope);
static_assert(IFF_UP == abi::kIffUp && IFF_RUNNING == abi::kIffRunning);
static_assert(AF_INET == abi::kAfInet && AF_LINK == abi::kAfLink);
static_assert(RTAX_DST == abi::kRtaxDst && RTAX_GATEWAY == abi::kRtaxGateway);
static_assert(RTAX_NETMASK == abi::kRtaxNetmask && RTAX_IFP == abi::kRtaxIfp && RTAX_MAX == abi::kRtaxMax);
static_assert(offsetof(sockaddr_dl, sdl_index) == abi::kSdlIndex);
static_assert(offsetof(sockaddr_dl, sdl_nlen) == abi::kSdlNameLen);
static_assert(offsetof(sockaddr_dl, sdl_data) == abi::kSdlData);
#endif

template <class T>
T field(std::span<const std::byte> b, size_t off) {
  T v{};
  if (off <= b.size() && b.size() - off >= sizeof(T)) std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

uint8_t byteAt(std::span<const std::byte> b, size_t off) {
  return off < b.size() ? static_cast<uint8_t>(b[off]) : 0;
}

// One sockaddr as it sits in a message: its declared length (sa_len) may be shorter than the
// structure (netmasks are cut after their last non-zero byte) and its family may then be 0.
struct SockAddr {
  std::span<const std::byte> bytes;
  int family() const { return byteAt(bytes, 1); }
  // The four address bytes of an AF_INET sockaddr (or of a netmask), missing ones as zero.
  uint32_t inetBits() const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | byteAt(bytes, 4 + i);
    return v;
  }
};

std::string dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

int prefixLength(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

// The sockaddrs after a header, by their RTAX slot; an address that would run past the message
// ends the list.
std::array<std::optional<SockAddr>, abi::kRtaxMax> sockAddrs(std::span<const std::byte> msg, size_t off,
                                                             int mask) {
  std::array<std::optional<SockAddr>, abi::kRtaxMax> out;
  for (int slot = 0; slot < abi::kRtaxMax; ++slot) {
    if (!(mask & (1 << slot))) continue;
    if (off >= msg.size()) break;
    const size_t len = byteAt(msg, off);
    if (len > msg.size() - off) break;
    out[slot] = SockAddr{msg.subspan(off, len)};
    off += abi::padded(len);
  }
  return out;
}

void takeLink(const SockAddr& sa, Event& e) {
  if (sa.family() != abi::kAfLink) return;
  if (e.ifindex == 0) e.ifindex = field<uint16_t>(sa.bytes, abi::kSdlIndex);
  const size_t nlen = byteAt(sa.bytes, abi::kSdlNameLen);
  if (e.ifname.empty() && nlen > 0 && abi::kSdlData + nlen <= sa.bytes.size()) {
    auto name = sa.bytes.subspan(abi::kSdlData, nlen);
    e.ifname.assign(reinterpret_cast<const char*>(name.data()), name.size());
  }
}

Event routeEvent(std::span<const std::byte> msg, uint8_t type) {
  Event e;
  const int flags = field<int32_t>(msg, abi::kRtmFlags);
  if (msg.size() < abi::kRtMsgHdrSize || field<int32_t>(msg, abi::kRtmErrno) != 0) return e;
  if (flags & (abi::kRtfLlInfo | abi::kRtfWasCloned)) return e;
  auto addrs = sockAddrs(msg, abi::kRtMsgHdrSize, field<int32_t>(msg, abi::kRtmAddrs));
  const auto& dst = addrs[abi::kRtaxDst];
  if (!dst || dst->family() != abi::kAfInet) return e;

  e.kind = type == abi::kRtmAdd      ? EventKind::RouteAdded
           : type == abi::kRtmDelete ? EventKind::RouteDeleted
                                     : EventKind::RouteChanged;
  e.table = (flags & abi::kRtfIfScope) ? kInterfaceScoped : kMainTable;
  e.ifindex = field<uint16_t>(msg, abi::kRtmIndex);
  // Without a netmask a route is a host route.
  int prefix = 32;
  if (!(flags & abi::kRtfHost) && addrs[abi::kRtaxNetmask])
    prefix = prefixLength(addrs[abi::kRtaxNetmask]->inetBits());
  const uint32_t hostMask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  e.destination = dotted(dst->inetBits() & hostMask) + "/" + std::to_string(prefix);
  if (const auto& gw = addrs[abi::kRtaxGateway]) {
    if (gw->family() == abi::kAfInet && (flags & abi::kRtfGateway)) e.gateway = dotted(gw->inetBits());
    takeLink(*gw, e);  // an interface route names its interface as the gateway
  }
  if (const auto& ifp = addrs[abi::kRtaxIfp]) takeLink(*ifp, e);
  return e;
}

Event linkEvent(std::span<const std::byte> msg) {
  Event e;
  if (msg.size() < abi::kIfMsgHdrSize) return e;
  const int flags = field<int32_t>(msg, abi::kIfmFlags);
  e.kind = (flags & abi::kIffUp) && (flags & abi::kIffRunning) ? EventKind::LinkUp : EventKind::LinkDown;
  e.ifindex = field<uint16_t>(msg, abi::kIfmIndex);
  auto addrs = sockAddrs(msg, abi::kIfMsgHdrSize, field<int32_t>(msg, abi::kIfmAddrs));
  if (const auto& ifp = addrs[abi::kRtaxIfp]) takeLink(*ifp, e);
  return e;
}

}  // namespace

std::vector<Event> parseRouteSocket(std::span<const std::byte> bytes) {
  std::vector<Event> out;
  size_t off = 0;
  while (bytes.size() - off >= 4) {
    auto rest = bytes.subspan(off);
    const size_t len = field<uint16_t>(rest, abi::kMsgLen);
    if (len < 4 || len > rest.size()) break;
    auto msg = rest.first(len);
    const uint8_t type = byteAt(msg, abi::kType);
    if (byteAt(msg, abi::kVersion) != abi::kRtmVersion) {
      out.push_back(Event{});
    } else if (type == abi::kRtmAdd || type == abi::kRtmDelete || type == abi::kRtmChange) {
      out.push_back(routeEvent(msg, type));
    } else if (type == abi::kRtmIfInfo) {
      out.push_back(linkEvent(msg));
    } else {
      out.push_back(Event{});
    }
    off += len;
  }
  return out;
}

}  // namespace netmon::detail

#if defined(__APPLE__)

namespace netmon {

Result<Monitor> Monitor::Open() {
  // AF_UNSPEC, not AF_INET: interface messages carry no address family and a socket bound to one
  // family never sees them.
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return fail(Error::fromErrno("route monitor: socket: " + errnoText(errno), errno));
  Monitor m(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return fail(Error::fromErrno("route monitor: fcntl: " + errnoText(errno), errno));
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return m;
}

Result<std::vector<Event>> Monitor::readEvents() {
  std::vector<Event> events;
  alignas(rt_msghdr) std::byte buf[8192];  // on the stack, as on Linux
  // Bounded like the Linux reader, so a flood cannot starve the event loop.
  for (int reads = 0; reads < 1024; ++reads) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The socket's buffer overflowed: messages are gone, so anything may have changed.
      if (errno == ENOBUFS) {
        events.push_back(Event{.kind = EventKind::Lost});
        continue;
      }
      return fail(Error::fromErrno("route monitor: read: " + errnoText(errno), errno));
    }
    if (n == 0) break;
    auto parsed = detail::parseRouteSocket(std::span(buf, static_cast<size_t>(n)));
    events.insert(events.end(), parsed.begin(), parsed.end());
  }
  links_.settle(events);
  return events;
}

}  // namespace netmon

#endif  // __APPLE__
