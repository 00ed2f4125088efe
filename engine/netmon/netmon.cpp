// What both back-ends share: the reading of events, the debouncing, the socket's lifetime.
#include "netmon/netmon.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace netmon {
namespace {

const char* kindWord(EventKind k) {
  switch (k) {
    case EventKind::RouteAdded:
      return "route-added";
    case EventKind::RouteDeleted:
      return "route-deleted";
    case EventKind::RouteChanged:
      return "route-changed";
    case EventKind::LinkUp:
      return "link-up";
    case EventKind::LinkDown:
      return "link-down";
    case EventKind::Lost:
      return "lost";
    case EventKind::Other:
      break;
  }
  return "other";
}

bool isRoute(EventKind k) {
  return k == EventKind::RouteAdded || k == EventKind::RouteDeleted || k == EventKind::RouteChanged;
}
bool isLink(EventKind k) {
  return k == EventKind::LinkUp || k == EventKind::LinkDown;
}

// Asks the system for the interface's current name. Empty for an index of 0 or below and for an
// interface that is gone, which LinkBook::settle takes as "not known" and does not store for a
// route.
std::string nameOfIndex(int index) {
  char buf[IF_NAMESIZE] = {};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::string Describe(const Event& e) {
  std::string out = kindWord(e.kind);
  if (!e.destination.empty()) out += " " + e.destination;
  if (!e.gateway.empty()) out += " via " + e.gateway;
  if (e.ifindex != 0 || !e.ifname.empty()) {
    out += isRoute(e.kind) ? " dev " : " ";
    // With index 3 and no name, a route reads " dev ? (3)".
    out += (e.ifname.empty() ? "?" : e.ifname) + " (" + std::to_string(e.ifindex) + ")";
  }
  if (isRoute(e.kind)) out += " table " + std::to_string(e.table);
  return out;
}

bool IsNetworkChange(const Event& e, const Ignore& ignore) {
  // Decided before the filters: a Lost event carries no interface or destination to match against
  // `ignore`.
  if (e.kind == EventKind::Lost) return true;
  // An empty `ignore.interface` means no tunnel; without that test, every event whose name is
  // unknown would match it.
  const bool tunnel = !ignore.interface.empty() && e.ifname == ignore.interface;
  if (isLink(e.kind)) return !tunnel;
  if (!isRoute(e.kind)) return false;
  // Interface-scoped macOS routes carry table 0 and drop out here.
  if (e.table != kMainTable || tunnel) return false;
  return std::find(ignore.routes.begin(), ignore.routes.end(), e.destination) == ignore.routes.end();
}

void Debouncer::note(Clock::time_point now) {
  // Only the first change of a burst sets this, so later ones cannot push back the `maxDelay_`
  // limit.
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<Debouncer::Clock::time_point> Debouncer::nextDeadline() const {
  if (!first_) return std::nullopt;
  // With the defaults, changes at 0 and 400 ms give min(900, 2000) = 900; if they keep coming
  // until 1800 ms, min(2300, 2000) = 2000 caps the wait.
  return std::min(last_ + quiet_, *first_ + maxDelay_);
}

bool Debouncer::due(Clock::time_point now) {
  auto deadline = nextDeadline();
  if (!deadline || now < *deadline) return false;
  // Clearing `first_` alone ends the burst, as `last_` is read only while `first_` is set.
  first_.reset();
  return true;
}

namespace detail {

void LinkBook::settle(std::vector<Event>& events) {
  for (Event& e : events) {
    if (e.ifindex <= 0) continue;
    auto known = links_.find(e.ifindex);
    if (known == links_.end()) {
      // A name looked up is kept too, so a burst of route messages for one interface asks once;
      // an interface that has no name (any more) is asked for again next time.
      const std::string name = e.ifname.empty() ? nameOf_(e.ifindex) : e.ifname;
      if (name.empty() && !isLink(e.kind)) continue;
      known = links_.emplace(e.ifindex, Link{std::nullopt, name}).first;
    }
    Link& link = known->second;
    // Filled in before the comparison below, so that a link message without a name does not pass
    // for a rename.
    if (e.ifname.empty()) e.ifname = link.name;
    if (!isLink(e.kind)) continue;
    const bool up = e.kind == EventKind::LinkUp;
    // An `up` not yet known equals neither true nor false, so the first link message after a route
    // named the interface stays a change; a second LinkUp with the same name becomes Other.
    if (link.up == up && link.name == e.ifname) {
      e.kind = EventKind::Other;
    } else {
      link = Link{up, e.ifname};
    }
  }
}

}  // namespace detail

Monitor::Monitor(int fd) : fd_(fd), links_(nameOfIndex) {}

Monitor::Monitor(Monitor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), links_(std::move(other.links_)) {}

Monitor& Monitor::operator=(Monitor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    links_ = std::move(other.links_);
  }
  return *this;
}

Monitor::~Monitor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> Monitor::drain(const Ignore& ignore) {
  // The whole batch is read and settled first: the tunnel is matched by name, which settle() may
  // have to supply, and stopping at the first match below leaves no event unread.
  auto events = readEvents();
  if (!events) return std::unexpected(events.error());
  return std::any_of(events->begin(), events->end(),
                     [&](const Event& e) { return IsNetworkChange(e, ignore); });
}

}  // namespace netmon
