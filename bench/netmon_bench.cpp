// A link flap or a new gateway brings a burst of route messages; the engine must answer it with one
// reaction and little CPU. Replays 1000 recorded rtnetlink messages, one read each, arriving 1 ms
// apart, through everything the event loop does per read (parse, link book, filter, debouncer), and
// reports the CPU time and the number of reactions. As root it also makes the burst for real: 1000
// routes added in a network namespace of its own, followed by the engine's own network follower
// (monitor, debounce, and the reaction: the routing table read and judged).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../tests/unit/netmon_fixtures.h"
#include "app/follow.h"
#include "base/process.h"
#include "netmon/netmon.h"

namespace {

using namespace std::chrono_literals;
using Clock = netmon::Debouncer::Clock;

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<std::byte> fromHex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// 1000 reads, cycling through the recorded route and link messages.
std::vector<std::vector<std::byte>> burst() {
  std::vector<std::vector<std::byte>> all;
  for (const auto& step : netmon_fixtures::recordedNetlink()) {
    for (auto hex : step.reads) all.push_back(fromHex(hex));
  }
  std::vector<std::vector<std::byte>> out;
  for (size_t i = 0; i < 1000; ++i) out.push_back(all[i % all.size()]);
  return out;
}

struct Outcome {
  std::chrono::nanoseconds cpu{};
  int reactions = 0;
};

Outcome replay(const std::vector<std::vector<std::byte>>& reads) {
  netmon::detail::LinkBook book([](int) { return std::string(); });
  netmon::Debouncer debouncer;
  const netmon::Ignore ignore{.routes = {"198.18.5.1/32"}, .interface = "xturn0"};
  Outcome out;
  auto now = Clock::time_point{} + 1h;
  const auto start = threadCpu();
  for (const auto& read : reads) {
    auto events = netmon::detail::parseNetlink(read);
    book.settle(events);
    if (std::any_of(events.begin(), events.end(),
                    [&](const auto& e) { return netmon::IsNetworkChange(e, ignore); }))
      debouncer.note(now);
    if (debouncer.due(now)) ++out.reactions;
    now += 1ms;
  }
  // The loop keeps waking at the deadline until the burst has been answered.
  while (auto deadline = debouncer.nextDeadline()) {
    if (debouncer.due(*deadline)) ++out.reactions;
  }
  out.cpu = threadCpu() - start;
  return out;
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto child = proc::spawn({.argv = args, .out = proc::Output::Null});
  return child && (*child)->wait().ok();
}

// 1000 routes added with one `ip -batch` in a namespace made here, followed on a thread of its own
// the way the event loop does it: poll the follower's socket, hand it what is readable, run it
// when it is due. Its periodic checks are pushed out of the way, so every reaction is the burst's.
std::optional<Outcome> live() {
  const std::string ns = "zt-nmb-" + std::to_string(::getpid());
  if (::geteuid() != 0 || !ip({"netns", "add", ns})) return std::nullopt;
  const std::string batch = "/tmp/" + ns + ".batch";
  {
    std::ofstream f(batch);
    for (int i = 0; i < 1000; ++i)
      f << "route add 10.50." << i / 250 << "." << i % 250 << "/32 via 10.9.0.1\n";
  }
  auto result = std::async(std::launch::async, [&]() -> std::optional<Outcome> {
                  int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return std::nullopt;
                  ::close(nsfd);
                  if (!ip({"link", "add", "ztnm0", "type", "veth", "peer", "name", "ztnm1"}) ||
                      !ip({"addr", "add", "10.9.0.2/24", "dev", "ztnm0"}) ||
                      !ip({"link", "set", "ztnm1", "up"}) || !ip({"link", "set", "ztnm0", "up"}) ||
                      !ip({"route", "add", "default", "via", "10.9.0.1"}))
                    return std::nullopt;
                  app::FollowSettings settings;
                  settings.pinCheck = 24h;
                  settings.tick = 24h;
                  settings.resolvers = [] { return std::vector<std::string>{}; };
                  app::NetworkFollower follower("xturn0", Clock::now(), settings);
                  if (follower.fd() < 0) return std::nullopt;
                  auto child = proc::spawn({.argv = {"ip", "-batch", batch}, .out = proc::Output::Null});
                  if (!child) return std::nullopt;
                  Outcome out;
                  const auto start = threadCpu();
                  // After the batch, longer than the longest wait before a reaction.
                  std::optional<Clock::time_point> until;
                  while (!until || Clock::now() < *until) {
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                        std::min(follower.nextDeadline(), Clock::now() + 100ms) - Clock::now());
                    pollfd p{.fd = follower.fd(), .events = POLLIN};
                    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count()))) > 0)
                      follower.onReadable(Clock::now());
                    if (follower.due(Clock::now())) follower.runDue(Clock::now());
                    if (!until && child->get()->exited()) until = Clock::now() + 2500ms;
                  }
                  out.reactions = follower.reactions();
                  out.cpu = threadCpu() - start;
                  child->get()->wait();
                  return out;
                }).get();
  ip({"netns", "del", ns});
  ::unlink(batch.c_str());
  return result;
}

}  // namespace

int main() {
  const auto reads = burst();
  std::vector<Outcome> rounds;
  for (int i = 0; i < 20; ++i) rounds.push_back(replay(reads));
  std::sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.cpu < b.cpu; });
  std::printf("replayed burst: %zu recorded messages, 1 ms apart\n", reads.size());
  std::printf("  reactions: %d (goal: 1)\n", rounds.front().reactions);
  std::printf("  CPU: %.2f ms best, %.2f ms median of %zu rounds (goal: under 50 ms)\n",
              ms(rounds.front().cpu), ms(rounds[rounds.size() / 2].cpu), rounds.size());
  bool ok = std::all_of(rounds.begin(), rounds.end(), [](const auto& r) { return r.reactions == 1; }) &&
            rounds[rounds.size() / 2].cpu < 50ms;

  if (auto l = live()) {
    std::printf(
        "live burst: 1000 routes added by ip -batch in a namespace, followed by the engine's follower\n");
    std::printf("  reactions: %d (goal: 1)\n  CPU of the reading thread: %.2f ms (goal: under 50 ms)\n",
                l->reactions, ms(l->cpu));
    ok = ok && l->reactions == 1 && l->cpu < 50ms;
  } else {
    std::printf("live burst: skipped (needs root and network namespaces)\n");
  }
  return ok ? 0 : 1;
}
