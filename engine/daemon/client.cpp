/*
 * Carries out one command against the service over a Unix socket and turns the answers into text
 * and an exit code. RunClient() makes a Session, which dials, hands the descriptor to a Connection
 * and exchanges one JSON object per line. A status request needs a single answer; connect and
 * disconnect subscribe first, send their request and follow the state events until one settles the
 * outcome. States are printed by show(), as JSON or as sentences from DescribeState(). Errors go
 * to complain(), whose 1 becomes the exit code.
 */
#include "daemon/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/cancel.h"
#include "base/connstate.h"
#include "base/fdio.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/strings.h"

namespace service {
namespace {

using jsonx::Json;
using Clock = std::chrono::steady_clock;
// Stands for waiting without a limit; next() compares against it before working out any time left.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

#if defined(__APPLE__)
constexpr const char* kStartHint = "install and start it with: sudo zepra-tunlet -install-daemon";
#else
constexpr const char* kStartHint = "start it with: sudo systemctl start zepra-tunlet";
#endif

// The members every state event has and DescribeState says in its first line.
bool isHeadMember(const std::string& name) {
  return name == "v" || name == "event" || name == "state" || name == "phase" || name == "reason" ||
         name == "attempt" || name == "error";
}

// "handshakeAge" → "handshake age"; a name that is not camel case stays as it is.
std::string spokenName(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Only ASCII capitals start a new word: "rxBytes" becomes "rx bytes". A capital at the very
    // start is lower-cased without a blank before it.
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c == '_' ? ' ' : c;
    }
  }
  return out;
}

std::string spokenDuration(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  // Nothing is rounded away: 2000 gives "2 s", 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Strings appear without JSON's quotes; numbers, null and nested values appear as compact JSON.
std::string spokenValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return jsonx::encodeCompact(value);
}

// A missing member and one of another type both give "", so callers need no type checks. The value
// must be an object, which next() and DescribeState() make sure of beforehand.
std::string stringMember(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Used only when conn::fromJson() cannot decode the event, so it reads single members and copes
// with any that are missing.
std::string headLine(const Json& event) {
  const std::string state = stringMember(event, "state");
  auto withText = [](std::string word, const std::string& text) {
    return text.empty() ? word : word + ": " + text;
  };
  if (state == "idle") return "Disconnected";
  if (state == "connected") return "Connected";
  if (state == "connecting") return withText("Connecting", stringMember(event, "phase"));
  if (state == "waiting for network") return withText("Waiting for network", stringMember(event, "reason"));
  if (state == "failed") return withText("Failed", stringMember(event, "error"));
  if (state == "reconnecting") {
    std::string word = "Reconnecting";
    auto attempt = event.find("attempt");
    // A count that is missing, no integer, or not above 0 leaves the plain word.
    if (attempt != event.end() && attempt->is_number_integer() && attempt->get<int64_t>() > 0) {
      word += " (attempt " + std::to_string(attempt->get<int64_t>()) + ")";
    }
    return withText(std::move(word), stringMember(event, "reason"));
  }
  return withText(state.empty() ? "Unknown state" : state, "");
}

// "4.0 KiB", "12 B": counts of bytes as a person reads them.
std::string spokenBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The second test keeps unit inside kUnits, so anything beyond TiB stays in TiB. 5242880 is
  // divided twice, to 5120 and then 5, and prints "5.0 MiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// "3 h 5 min", "4 min 2 s", "12 s".
std::string spokenSeconds(int64_t seconds) {
  // Callers pass differences between a reported time and now, which turn negative when a retry is
  // overdue or the clocks disagree; those are said as 0 s.
  if (seconds < 0) seconds = 0;
  // From an hour on the odd seconds are dropped: 11100 is 3 h with 300 s left, so "3 h 5 min".
  if (seconds >= 3600)
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  if (seconds >= 60) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds) + " s";
}

std::string utcTime(int64_t unix) {
  std::string text = rfc3339::format({std::chrono::sys_seconds(std::chrono::seconds(unix)), 0});
  // "2026-12-18T07:12:00Z" → "2026-12-18 07:12:00 UTC"
  if (text.size() == 20) text = text.substr(0, 10) + " " + text.substr(11, 8) + " UTC";
  // Text of any other length does not fit the fixed cuts above and is returned as formatted.
  return text;
}

// The state in lines for a person, from the decoded value: what it is, then its details.
std::string describe(const conn::State& state, int64_t now) {
  struct Say {
    int64_t now;
    std::string operator()(const conn::Idle&) const { return "Disconnected\n"; }
    std::string operator()(const conn::Connecting& s) const {
      return "Connecting: " + std::string(conn::phaseName(s.phase)) + "\n";
    }
    std::string operator()(const conn::Connected& s) const {
      std::string text =
          s.tunnel.empty() ? "Connected (WireGuard left to you)\n" : "Connected via " + s.tunnel + "\n";
      // A since of 0 or less is treated as not known, and the line is left out.
      if (s.since > 0) text += "  since: " + utcTime(s.since) + " (" + spokenSeconds(now - s.since) + ")\n";
      if (s.relay) {
        text +=
            "  relay: call link " + std::to_string(s.relay->link) + " of " + std::to_string(s.relay->links);
        text += s.relay->transport.empty() ? "\n" : " over " + s.relay->transport + "\n";
      }
      // No handshake is kept apart from an age of 0, which prints "0 s ago".
      text += s.handshakeAge ? "  last handshake: " + spokenSeconds(*s.handshakeAge) + " ago\n"
                             : std::string("  last handshake: none yet\n");
      text += "  received: " + spokenBytes(s.rxBytes) + ", sent: " + spokenBytes(s.txBytes) + "\n";
      return text;
    }
    std::string operator()(const conn::Reconnecting& s) const {
      std::string text = "Reconnecting";
      if (s.attempt > 0) text += " (attempt " + std::to_string(s.attempt) + ")";
      if (!s.reason.empty()) text += ": " + s.reason;
      text += "\n";
      // nextTry is a point in time, not a duration, and must be on the same clock as now.
      if (s.nextTry > 0) text += "  next try: in " + spokenSeconds(s.nextTry - now) + "\n";
      return text;
    }
    std::string operator()(const conn::WaitingForNetwork& s) const {
      return s.reason.empty() ? "Waiting for network\n" : "Waiting for network: " + s.reason + "\n";
    }
    std::string operator()(const conn::Failed& s) const {
      std::string text = s.error.empty() ? "Failed\n" : "Failed: " + s.error + "\n";
      if (s.cause != conn::Cause::Other) text += "  cause: " + std::string(conn::causeName(s.cause)) + "\n";
      return text;
    }
  };
  // std::visit picks the overload for the alternative held, so a new alternative in conn::State
  // needs its own operator() in Say.
  return std::visit(Say{now}, state);
}

// One event line of the service, read with deadlines; the answer's own text for an error.
class Connection {
 public:
  // Takes over fd: the destructor closes it, and copying is deleted so that it is closed only
  // once.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The newline ends the message; next() splits the incoming stream at the same mark.
  Status send(const std::string& request) { return fdio::writeAll(fd_, request + "\n"); }

  // The next event; nothing when `deadline` (kNoDeadline: none) passes first. An error when a termination
  // signal comes first (kind Cancelled), or the service hangs up or sends something unreadable.
  Result<std::optional<Json>> next(Clock::time_point deadline) {
    for (;;) {
      // A complete line in the buffer is handed out before cancellation, deadline or socket are
      // looked at, because one read may bring several lines. What follows the newline stays for
      // the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto parsed = jsonx::parse(line);
        if (!parsed || !parsed->is_object()) return fail("the service sent something unreadable: " + line);
        return std::optional<Json>(std::move(*parsed));
      }
      if (cancel::requested()) return fail(cancel::error("interrupted"));
      // Each poll sleeps at most 200 ms, so a cancel request is noticed soon even while the
      // service is silent.
      int wait = 200;
      if (deadline != kNoDeadline) {
        // With 50 ms left the wait shrinks to 50; a rest of less than one millisecond is cut to 0
        // and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::optional<Json>();
        wait = static_cast<int>(std::min<long long>(left, wait));
      }
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, wait);
      if (ready < 0 && errno != EINTR) return fail(Error::fromErrno("poll: " + errnoText(errno), errno));
      // The end of a slice or a signal leads back to the top, where cancellation and deadline are
      // tested again.
      if (ready <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("the service closed the connection");
      // A read can end in the middle of a line. The part stays in buffer_ until the rest arrives,
      // even across a call that timed out.
      buffer_.append(buf, static_cast<size_t>(n));
      if (buffer_.size() > kMaxLine)
        return fail("the service sent a line longer than " + std::to_string(kMaxLine));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string requestLine(std::string_view type) {
  Json request;
  request["v"] = kVersion;
  request["type"] = type;
  return jsonx::encodeCompact(request);
}

std::string connectLine(const ConnectRequest& c) {
  Json request;
  request["v"] = kVersion;
  request["type"] = "connect";
  // Left-out members are the service's defaults; an empty password asks for the saved session.
  if (!c.login.empty()) request["login"] = c.login;
  if (!c.password.empty()) request["password"] = c.password;
  if (!c.key.empty()) request["key"] = c.key;
  if (!c.api.empty()) request["api"] = c.api;
  if (c.cacheTunnel) request["cacheTunnel"] = true;
  if (c.keepIPv6) request["keepIPv6"] = true;
  if (c.strict) request["strict"] = true;
  if (c.lanDNS) request["lanDNS"] = true;
  if (c.reconnectAfterRestart) request["reconnectAfterRestart"] = true;
  return jsonx::encodeCompact(request);
}

// One run of one command. It holds a reference to the options and does not close the two streams,
// so all three must outlive it.
class Session {
 public:
  Session(const ClientOptions& options, std::FILE* out, std::FILE* err)
      : options_(options), out_(out), err_(err) {}

  int run() {
    auto fd = Dial(options_.socketPath);
    if (!fd) return complain(fd.error().message());
    // From here on the descriptor belongs to connection, which closes it on every return below.
    Connection connection(*fd);
    switch (options_.command) {
      case Command::Status:
        return status(connection);
      case Command::Connect:
        // A connect has no time limit and ends through a state, an error or an interrupt; a
        // disconnect gives up after disconnectWait.
        return change(connection, connectLine(options_.connect), "connected", std::nullopt);
      case Command::Disconnect:
        return change(connection, requestLine("disconnect"), "idle", options_.disconnectWait);
    }
    return 1;
  }

 private:
  // Returns 0 once a state has been shown, even if that state is "failed"; 1 means there was no
  // usable answer.
  int status(Connection& connection) {
    if (auto sent = connection.send(requestLine("status")); !sent) return lost(sent.error());
    auto answer = firstAnswer(connection);
    if (!answer) return lost(answer.error());
    if (isError(*answer)) return refused(*answer);
    show(*answer);
    return 0;
  }

  // Subscribes first, so that no state after the request is missed, then follows the states
  // until `goal`, a failure, or (after a connect) the connection being stopped by someone else.
  int change(Connection& connection, const std::string& request, const std::string& goal,
             std::optional<std::chrono::milliseconds> limit) {
    if (auto sent = connection.send(requestLine("subscribe")); !sent) return lost(sent.error());
    // This answer is checked for an error but neither shown nor judged. Taken as a result, the
    // "idle" from before a connect would look like a connection that someone stopped.
    auto before = firstAnswer(connection);
    if (!before) return lost(before.error());
    if (isError(*before)) return refused(*before);
    if (auto sent = connection.send(request); !sent) return lost(sent.error());

    // The limit starts after the request is sent and covers all events that follow; a new event
    // does not extend it.
    const Clock::time_point deadline = limit ? Clock::now() + *limit : kNoDeadline;
    std::string shown;
    for (;;) {
      auto next = connection.next(deadline);
      if (!next) {
        if (next.error().isCancelled()) {
          // Only the waiting ends here: nothing is sent to undo the request already made.
          return complain("stopped waiting; the service goes on (see zepra-tunlet -status)");
        }
        return lost(next.error());
      }
      // next() gives nothing only when a deadline passes, and a deadline exists only with a limit,
      // so *limit holds a value here.
      if (!*next) {
        return complain("the service did not finish within " + spokenDuration(*limit) +
                        " (see zepra-tunlet -status)");
      }
      const Json* event = &**next;
      if (isError(*event)) return refused(*event);
      if (stringMember(*event, "event") != "state") continue;  // the engine's log lines
      const std::string line = jsonx::encodeCompact(*event);
      if (line != shown) show(*event);  // the answer repeats the state it announced
      shown = line;
      const std::string state = stringMember(*event, "state");
      // The goal must be tested first: "idle" is success for a disconnect but ends a connect with
      // 1 further down.
      if (state == goal) return 0;
      if (state == "failed") return 1;
      if (state == "idle") return 1;  // a connect that someone else stopped
    }
  }

  // Turns a passed answerWait into an error, so callers get either an event or a failure. The
  // event may itself report an error, which they test with isError().
  Result<Json> firstAnswer(Connection& connection) {
    auto answer = connection.next(Clock::now() + options_.answerWait);
    if (!answer) return fail(answer.error());
    if (!*answer) {
      return fail("the service on " + options_.socketPath + " did not answer within " +
                  spokenDuration(options_.answerWait));
    }
    return std::move(**answer);
  }

  static bool isError(const Json& event) { return stringMember(event, "event") == "error"; }

  void show(const Json& event) {
    const std::string line = jsonx::encodeCompact(event);
    const std::string text = options_.json ? StateObject(line) : DescribeState(line);
    std::fputs(text.c_str(), out_);
    // Flushed after each state, so a program reading through a pipe sees it at once.
    std::fflush(out_);
  }

  int refused(const Json& event) {
    const std::string error = stringMember(event, "error");
    // Compared word for word with the service's text; any other wording gets the general message
    // below.
    if (error == "not permitted") {
      // The group is the service's to choose; this side knows only the usual one.
      return complain("not permitted: only root and members of the service's control group (" +
                      str::quote(options_.controlGroup) +
                      " unless it was started with another -control-group) may connect and disconnect");
    }
    return complain("the service refused: " + error);
  }

  int lost(const Error& error) { return complain(error.message()); }

  // Returns 1 so that a caller can report and finish in one return statement.
  int complain(const std::string& message) {
    std::fprintf(err_, "zepra-tunlet: %s\n", message.c_str());
    std::fflush(err_);
    return 1;
  }

  const ClientOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

// On success the caller owns the connected descriptor and has to close it.
Result<int> Dial(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the final NUL copied below: where sun_path has 108 bytes, as on Linux,
  // a path may have at most 107.
  if (socketPath.size() >= sizeof addr.sun_path) return fail("control socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  auto fd = fdio::makeSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return *fd;
  // Saved first, because close() may change errno.
  const int err = errno;
  ::close(*fd);
  // A socket file without a listener is what a stopped or crashed service leaves.
  if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
    return fail("no service is listening on " + socketPath + "; " + kStartHint);
  }
  return fail(Error::fromErrno("cannot reach the service on " + socketPath + ": " + errnoText(err), err));
}

std::string DescribeState(const std::string& eventLine) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return DescribeState(eventLine, now.count());
}

// With now passed in, ages and waiting times depend only on the arguments and not on when the call
// is made.
std::string DescribeState(const std::string& eventLine, int64_t now) {
  auto parsed = jsonx::parse(eventLine);
  // A line that is no JSON object is passed on as it came, so the user still sees it.
  if (!parsed || !parsed->is_object()) return eventLine + "\n";
  if (auto state = conn::fromJson(*parsed)) return describe(*state, now);
  // A state this build does not know (a newer service): its members as they came.
  std::string text = headLine(*parsed) + "\n";
  for (const auto& [name, value] : parsed->items()) {
    if (isHeadMember(name)) continue;
    text += "  " + spokenName(name) + ": " + spokenValue(value) + "\n";
  }
  return text;
}

// Strips the protocol's own members: {"v":1,"event":"state","state":"idle"} becomes
// {"state":"idle"}. The newline keeps the output at one object per line.
std::string StateObject(const std::string& eventLine) {
  auto parsed = jsonx::parse(eventLine);
  if (!parsed || !parsed->is_object()) return eventLine + "\n";
  parsed->erase("v");
  parsed->erase("event");
  return jsonx::encodeCompact(*parsed) + "\n";
}

int RunClient(const ClientOptions& options, std::FILE* out, std::FILE* err) {
  return Session(options, out, err).run();
}

}  // namespace service
