#pragma once
// Watching the system's IPv4 routes and links, so that the host routes which keep the relay's
// traffic outside the tunnel can follow the network. A Monitor owns one socket that the kernel
// writes a message to for every route added, deleted or changed and every link that goes up or
// down: rtnetlink on Linux, the routing socket on macOS. The event loop polls fd() among its other
// descriptors and calls drain() when it is readable; drain() says whether anything in the batch was
// a change of the network (not of the tunnel's own routes, nor of the routes we pinned ourselves,
// so that our own route commands cannot feed back into another reaction). A burst of changes
// (a link flap deletes and adds a dozen routes) is coalesced by a Debouncer into one reaction.
//
// The message parsers are pure and exist on every platform that can host their tests: the
// routing-socket one everywhere (its byte layout is spelled out), the rtnetlink one on Linux.
// Linux drops the routes of a link that goes down without a message per route, so a caller that
// needs certainty also checks its routes now and then; this only says when to look sooner.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace netmon {

// The routing table of ordinary routes (Linux numbers it 254; macOS has one table and reports every
// unscoped route as being in it).
inline constexpr uint32_t kMainTable = 254;
// macOS: a route bound to one interface (RTF_IFSCOPE) that only sockets bound there use.
inline constexpr uint32_t kInterfaceScoped = 0;

enum class EventKind {
  RouteAdded,
  RouteDeleted,
  RouteChanged,  // replaced in place (Linux NLM_F_REPLACE, macOS RTM_CHANGE)
  LinkUp,        // administratively up and with carrier
  LinkDown,      // down, without carrier, or gone
  Lost,          // the kernel dropped messages for us: anything may have changed
  Other,         // a message that is none of the above (addresses, neighbours, failed requests…)
};

struct Event {
  EventKind kind = EventKind::Other;
  std::string destination;  // routes: "a.b.c.d/len", the default route "0.0.0.0/0"; else empty
  std::string gateway;      // routes through a gateway: its dotted address; else empty
  int ifindex = 0;          // the route's outgoing interface or the link; 0 when not known
  std::string ifname;       // when known (the Monitor fills it in while the interface exists)
  uint32_t table = kMainTable;
  bool operator==(const Event&) const = default;
};

// "route-added 0.0.0.0/0 via 10.0.0.1 dev eth0 (2) table 254", "link-down eth0 (2)": for logs and
// test messages.
std::string Describe(const Event& e);

// What the reaction itself causes and must not react to again.
struct Ignore {
  std::vector<std::string> routes;  // destinations we pinned ourselves ("a.b.c.d/32")
  std::string interface;            // the tunnel: its routes and its link come and go with it
};

// Whether an event is a change of the network that the pinned routes may have to follow: a route
// in the main table or a link going up or down, not one of `ignore`, or lost messages.
bool IsNetworkChange(const Event& e, const Ignore& ignore);

// Coalesces a burst of changes into one reaction: due once the changes have been quiet for `quiet`,
// and at the latest `maxDelay` after the first change of the burst, so that a network that never
// settles is still followed. The caller passes the times, so the rules can be checked without
// waiting.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kMaxDelay{2000};

  explicit Debouncer(std::chrono::milliseconds quiet = kQuiet, std::chrono::milliseconds maxDelay = kMaxDelay)
      : quiet_(quiet), maxDelay_(maxDelay) {}

  // A change was seen at `now`.
  void note(Clock::time_point now);
  // True, once per burst, when the reaction should run at `now`; the burst is then over and the
  // next change starts a new one.
  bool due(Clock::time_point now);
  // When due() will first answer true, or nullopt with no change pending: the poll timeout.
  std::optional<Clock::time_point> nextDeadline() const;
  bool pending() const { return first_.has_value(); }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds maxDelay_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
};

namespace detail {
// What the messages of one socket have said about its links, for the messages after them: names
// the interfaces that a message gives only by index (by what a link message said, else by asking
// `nameOf`, once per interface), and turns a link reported again in the state it already had into Other, as
// Linux repeats link messages for every attribute change and macOS for every flag change. A link's name
// outlives the link, so that the deletion of its routes, which may come after, still names it.
class LinkBook {
 public:
  explicit LinkBook(std::function<std::string(int)> nameOf) : nameOf_(std::move(nameOf)) {}
  void settle(std::vector<Event>& events);

 private:
  struct Link {
    std::optional<bool> up;  // unknown for an interface only named so far
    std::string name;
  };
  std::function<std::string(int)> nameOf_;
  std::map<int, Link> links_;
};
}  // namespace detail

class Monitor {
 public:
  // Opens the socket (non-blocking, closed on exec) and subscribes to route and link changes.
  static Result<Monitor> Open();

  Monitor(Monitor&& other) noexcept;
  Monitor& operator=(Monitor&& other) noexcept;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  // Readable when messages are waiting.
  int fd() const { return fd_; }
  // Reads the messages waiting (never blocks) and returns their events in order, settled by the
  // socket's LinkBook. Reads at most a few hundred messages, so that a flood cannot starve the
  // caller; the socket stays readable while more wait.
  Result<std::vector<Event>> readEvents();
  // readEvents(), then whether any of them IsNetworkChange.
  Result<bool> drain(const Ignore& ignore = {});

 private:
  explicit Monitor(int fd);

  int fd_ = -1;
  detail::LinkBook links_;
};

namespace detail {
// The events in the bytes of one read from an rtnetlink socket (Linux only).
std::vector<Event> parseNetlink(std::span<const std::byte> bytes);
// The events in the bytes of one read from a macOS routing socket; the layout is that of
// x86-64 and arm64 macOS in the byte order of the host reading it.
std::vector<Event> parseRouteSocket(std::span<const std::byte> bytes);
}  // namespace detail

}  // namespace netmon
