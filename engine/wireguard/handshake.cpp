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

constexpr size_t kInterfaceFields = 4;
constexpr size_t kPeerFields = 8;

// A decimal count as wg prints it: digits only, within 64 bits.
std::optional<uint64_t> count(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Unix seconds as wg prints them, within what the clock can hold.
std::optional<system_clock::time_point> unixSeconds(std::string_view digits) {
  static const auto kMaxSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count());
  auto value = count(digits);
  if (!value || *value > kMaxSeconds) return std::nullopt;
  return system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(*value)));
}

// Errors name the line by number only: the dump carries keys.
Error lineError(size_t number, std::string_view what) {
  return Error("line " + std::to_string(number) + ": " + std::string(what));
}

}  // namespace

Result<Traffic> parseDump(std::string_view text) {
  Traffic total;
  auto lines = str::split(text, "\n");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return fail("empty dump");
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto fields = str::split(lines[i], "\t");
    if (i == 0) {
      if (fields.size() != kInterfaceFields) return fail(lineError(1, "not an interface line"));
      continue;
    }
    if (fields.size() != kPeerFields || fields[0].empty()) return fail(lineError(i + 1, "not a peer line"));
    auto at = unixSeconds(fields[4]);
    auto rx = count(fields[5]);
    auto tx = count(fields[6]);
    if (!at) return fail(lineError(i + 1, "bad handshake time"));
    if (!rx || !tx) return fail(lineError(i + 1, "bad byte count"));
    // Zero is wg's "never" for that peer.
    if (at->time_since_epoch().count() != 0 && (!total.latestHandshake || *at > *total.latestHandshake)) {
      total.latestHandshake = at;
    }
    total.rxBytes += *rx;
    total.txBytes += *tx;
  }
  return total;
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

Result<TunnelReading> ReadTunnel(const Tools& tools, const std::string& iface,
                                 std::chrono::milliseconds timeout) {
  if (tools.WG.empty()) return fail("wg not found: cannot read the tunnel's traffic");
  const std::string what = "wg show " + iface + " dump";
  auto run = runWithin({tools.WG, "show", iface, "dump"}, timeout);
  if (!run) return fail(wrap(what, run.error()));
  if (!run->status.ok()) {
    // wg's words for a missing interface differ between platforms and between the kernel and the
    // userspace implementation ("No such device", "No such file or directory", "Protocol not
    // supported"), so the system is asked instead.
    if (!netif::exists(iface)) return TunnelReading{.kind = TunnelReading::Kind::InterfaceGone};
    // What wg says on failure is its own complaint, never the table that holds the keys.
    std::string said = str::trim(run->output);
    std::string message = run->status.text();
    if (!said.empty()) message += ": " + said;
    return fail(wrap(what, Error(message)));
  }
  auto traffic = detail::parseDump(run->output);
  if (!traffic) return fail(wrap(what, traffic.error()));
  return TunnelReading{.kind = TunnelReading::Kind::Present, .traffic = *traffic};
}

}  // namespace wireguard
