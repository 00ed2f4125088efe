#include "wireguard/handshake.h"

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <thread>

#include "base/netif.h"
#include "base/process.h"
#include "base/strings.h"

namespace wireguard {
namespace detail {
namespace {

using std::chrono::system_clock;

// A garbled line is quoted in the error, but only so much of it.
std::string excerpt(std::string_view line) {
  constexpr size_t kMax = 80;
  return str::quote(line.size() > kMax ? std::string(line.substr(0, kMax)) + "…" : std::string(line));
}

// Unix seconds as wg prints them: decimal digits only, within what the clock can hold.
std::optional<system_clock::time_point> unixSeconds(std::string_view digits) {
  static const int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > kMaxSeconds) return std::nullopt;
  return system_clock::time_point(std::chrono::seconds(value));
}

}  // namespace

Result<std::optional<system_clock::time_point>> parseLatestHandshakes(std::string_view text) {
  std::optional<system_clock::time_point> newest;
  for (const auto& line : str::split(text, "\n")) {
    if (line.empty()) continue;
    auto parts = str::split(line, "\t");
    if (parts.size() != 2 || parts[0].empty() || parts[0].find(' ') != std::string::npos) {
      return fail("unexpected line " + excerpt(line));
    }
    auto at = unixSeconds(parts[1]);
    if (!at) return fail("bad handshake time in line " + excerpt(line));
    // Zero is wg's "never" for that peer.
    if (at->time_since_epoch().count() != 0 && (!newest || *at > *newest)) newest = at;
  }
  return newest;
}

}  // namespace detail

namespace {

// wg's output and exit status, or an error when it could not be started or did not answer in time.
Result<proc::RunResult> runWithin(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  proc::Options opts;
  opts.argv = argv;
  opts.out = proc::Output::Pipe;
  // Its own group, so that a wg that has to be killed takes anything it started with it.
  opts.newProcessGroup = true;
  auto child = proc::spawn(opts);
  if (!child) return fail(child.error());
  proc::RunResult result;
  // Read on the side: a wg blocked on a full pipe must not look like a wg that hangs.
  std::thread reader([&result, fd = (*child)->outputFd()] { result.output = proc::readAll(fd); });
  auto status = (*child)->waitFor(timeout);
  // A wg that does not answer is stuck, not busy: no grace period.
  if (!status) (*child)->terminate({.first = SIGKILL, .grace = std::chrono::milliseconds(0)});
  reader.join();
  if (!status) return fail("no answer within " + std::to_string(timeout.count()) + " ms");
  result.status = *status;
  return result;
}

}  // namespace

Result<HandshakeReading> ReadLatestHandshake(const Tools& tools, const std::string& iface,
                                             std::chrono::milliseconds timeout) {
  if (tools.WG.empty()) return fail("wg not found: cannot read the tunnel's handshakes");
  const std::string what = "wg show " + iface + " latest-handshakes";
  auto run = runWithin({tools.WG, "show", iface, "latest-handshakes"}, timeout);
  if (!run) return fail(wrap(what, run.error()));
  if (!run->status.ok()) {
    // wg's words for a missing interface differ between platforms and between the kernel and the
    // userspace implementation ("No such device", "No such file or directory", "Protocol not
    // supported"), so the system is asked instead.
    if (!netif::exists(iface)) return HandshakeReading{.kind = HandshakeReading::Kind::InterfaceGone};
    std::string said = str::trim(run->output);
    std::string message = run->status.text();
    if (!said.empty()) message += ": " + said;
    return fail(wrap(what, Error(message)));
  }
  auto newest = detail::parseLatestHandshakes(run->output);
  if (!newest) return fail(wrap(what, newest.error()));
  if (!*newest) return HandshakeReading{.kind = HandshakeReading::Kind::Never};
  return HandshakeReading{.kind = HandshakeReading::Kind::Seen, .latest = **newest};
}

}  // namespace wireguard
