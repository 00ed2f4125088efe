// The Linux back-end: an rtnetlink socket subscribed to IPv4 route and link changes.
#if defined(__linux__)

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fdio.h"
#include "netmon/netmon.h"

namespace netmon {
namespace detail {
namespace {

// Every read goes through here: the bytes come from the kernel, but a parser that trusts lengths
// inside a message is one bad message away from reading past the buffer.
template <class T>
bool readAt(std::span<const std::byte> b, size_t off, T& out) {
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  std::memcpy(&out, b.data() + off, sizeof(T));
  return true;
}

std::string dotted(std::span<const std::byte> b) {
  if (b.size() != 4) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, b.data(), text, sizeof text);
  return text;
}

// Calls f(type, payload) for each attribute in `b`; stops at the first one that does not fit.
template <class F>
void eachAttribute(std::span<const std::byte> b, F&& f) {
  size_t off = 0;
  rtattr a;
  while (readAt(b, off, a)) {
    if (a.rta_len < sizeof(rtattr) || a.rta_len > b.size() - off) return;
    f(a.rta_type, b.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += RTA_ALIGN(a.rta_len);
  }
}

// A route with several next hops carries them in RTA_MULTIPATH; the first one stands for the route.
void firstNextHop(std::span<const std::byte> b, Event& e) {
  rtnexthop hop;
  if (!readAt(b, 0, hop) || hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > b.size()) return;
  if (e.ifindex == 0) e.ifindex = hop.rtnh_ifindex;
  eachAttribute(b.subspan(RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0)),
                [&](unsigned type, std::span<const std::byte> v) {
                  if (type == RTA_GATEWAY && e.gateway.empty()) e.gateway = dotted(v);
                });
}

Event routeEvent(const nlmsghdr& h, std::span<const std::byte> msg) {
  Event e;
  rtmsg rt;
  if (!readAt(msg, NLMSG_HDRLEN, rt) || rt.rtm_family != AF_INET || (rt.rtm_flags & RTM_F_CLONED)) return e;
  if (h.nlmsg_type == RTM_DELROUTE) {
    e.kind = EventKind::RouteDeleted;
  } else {
    e.kind = (h.nlmsg_flags & NLM_F_REPLACE) ? EventKind::RouteChanged : EventKind::RouteAdded;
  }
  e.table = rt.rtm_table;
  std::string dst = "0.0.0.0";
  const size_t attrs = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
  if (attrs > msg.size()) return e;
  eachAttribute(msg.subspan(attrs), [&](unsigned type, std::span<const std::byte> v) {
    uint32_t u = 0;
    switch (type) {
      case RTA_DST:
        if (v.size() == 4) dst = dotted(v);
        break;
      case RTA_GATEWAY:
        e.gateway = dotted(v);
        break;
      case RTA_OIF:
        if (readAt(v, 0, u)) e.ifindex = static_cast<int>(u);
        break;
      case RTA_TABLE:  // tables above 255 are named only here
        if (readAt(v, 0, u)) e.table = u;
        break;
      case RTA_MULTIPATH:
        firstNextHop(v, e);
        break;
      default:
        break;
    }
  });
  e.destination = dst + "/" + std::to_string(rt.rtm_dst_len);
  return e;
}

// A link message comes for every change of the link, not only of its state (and a loss of carrier
// arrives with an empty change mask), so each one reports the state it shows; the Monitor drops
// repeats.
Event linkEvent(const nlmsghdr& h, std::span<const std::byte> msg) {
  Event e;
  ifinfomsg ifi;
  if (!readAt(msg, NLMSG_HDRLEN, ifi)) return e;
  const bool up = (ifi.ifi_flags & IFF_UP) && (ifi.ifi_flags & IFF_RUNNING);
  e.kind = (h.nlmsg_type == RTM_NEWLINK && up) ? EventKind::LinkUp : EventKind::LinkDown;
  e.ifindex = ifi.ifi_index;
  const size_t attrs = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  if (attrs > msg.size()) return e;
  eachAttribute(msg.subspan(attrs), [&](unsigned type, std::span<const std::byte> v) {
    if (type != IFLA_IFNAME) return;
    const char* s = reinterpret_cast<const char*>(v.data());
    e.ifname.assign(s, strnlen(s, v.size()));
  });
  return e;
}

}  // namespace

std::vector<Event> parseNetlink(std::span<const std::byte> bytes) {
  std::vector<Event> out;
  size_t off = 0;
  nlmsghdr h;
  while (readAt(bytes, off, h)) {
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - off) break;
    auto msg = bytes.subspan(off, h.nlmsg_len);
    switch (h.nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        out.push_back(routeEvent(h, msg));
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        out.push_back(linkEvent(h, msg));
        break;
      case NLMSG_NOOP:
      case NLMSG_DONE:
        break;
      default:
        out.push_back(Event{});
        break;
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

}  // namespace detail

Result<Monitor> Monitor::Open() {
  auto made = fdio::makeSocket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (!made) return fail(wrap("route monitor", made.error()));
  const int fd = *made;
  Monitor m(fd);
  // A link flap on a busy router sends hundreds of messages at once; room for them spares a
  // resynchronisation. The engine runs as root and may pass the system's limit (FORCE); failing
  // to grow the buffer only makes an overflow more likely.
  int size = 1 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::fromErrno("route monitor: bind: " + errnoText(errno), errno));
  return m;
}

namespace {
constexpr int kMaxReads = 256;
}  // namespace

Result<std::vector<Event>> Monitor::readEvents() {
  std::vector<Event> events;
  // On the stack of the reading thread: as a thread_local, every thread of the process would carry
  // (and zero at its start) a buffer of its own.
  alignas(nlmsghdr) std::byte buf[64 * 1024];
  // A bounded number of reads per call, so a flood cannot starve the rest of the event loop: what
  // is left keeps the socket readable for the next round.
  for (int reads = 0; reads < kMaxReads; ++reads) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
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
    // Only the kernel speaks for the routing table; any other sender is not listened to.
    if (from.nl_pid != 0) continue;
    if (static_cast<size_t>(n) > sizeof buf) {
      events.push_back(Event{.kind = EventKind::Lost});
      continue;
    }
    auto parsed = detail::parseNetlink(std::span(buf, static_cast<size_t>(n)));
    events.insert(events.end(), parsed.begin(), parsed.end());
  }
  links_.settle(events);
  return events;
}

}  // namespace netmon

#endif  // __linux__
