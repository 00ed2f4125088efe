// NoteFreeTurnLine runs on the relay client's output pump for every line it prints; most of those
// lines name no address. Measures the cost of such lines against a loop that only copies them.
//
// Then how much later a run may bring its tunnel up when the relay client prints 1,000 "Resolved
// TURN server" lines before its ready line, against a client that prints only the ready line: the
// relay client of the engine (start, then ready with the routes it named in place) and its crash
// record, as a run has them. As root the routes are real, in a network namespace of the benchmark's
// own; otherwise a stand-in `ip` on PATH takes the commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/relay.h"
#include "base/files.h"
#include "base/process.h"
#include "peerroute/peerroute.h"
#include "runstate/runstate.h"

namespace {

using Clock = std::chrono::steady_clock;
FILE* gOut = stdout;  // the real standard output, once fd 1 carries the engine's log to /dev/null

// Client chatter that matches no pattern, some of it close to the patterns' words.
std::vector<std::string> sampleLines() {
  const char* base[] = {
      "2026/12/15 02:31:07 dtls: handshake with relay complete (rtt 23.4ms)",
      "2026/12/15 02:31:07 stats: rx=183274 tx=99231 pkts/s=1203.5 loss=0.01%",
      "2026/12/15 02:31:08 returning buffer to pool; pool size 64",
      "2026/12/15 02:31:08 routes: ensuring table is fresh after 30s",
      "2026/12/15 02:31:09 vk: call joined, participants=3, token refreshed",
      "2026/12/15 02:31:09 observer: tick 1234 (no TURN change), next in 5.0s",
      "2026/12/15 02:31:10 worker 7: allocation refresh ok lifetime=600",
      "2026/12/15 02:31:10 obfuscation profile=default keylen=32 frames=88172",
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 128; ++i) lines.push_back(std::string(base[i % 8]) + " #" + std::to_string(i));
  return lines;
}

template <class F>
double linesPerSecond(const std::vector<std::string>& lines, long rounds, F&& perLine) {
  auto start = Clock::now();
  for (long r = 0; r < rounds; ++r) {
    for (const auto& line : lines) perLine(line);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(rounds) * static_cast<double>(lines.size()) / secs;
}

// Lines per second through NoteFreeTurnLine for lines that name no address; false when short of
// the goal.
bool quietLines() {
  auto lines = sampleLines();
  for (const auto& line : lines) {
    if (!peerroute::detail::capturedAddresses(line, false).empty()) {
      std::fprintf(stderr, "sample line matches a pattern: %s\n", line.c_str());
      return false;
    }
  }
  const long rounds = 40000;  // about 5 million lines
  size_t sink = 0;
  double copy = linesPerSecond(lines, rounds, [&](const std::string& l) {
    std::string c = l;
    sink += c.size();
    asm volatile("" : : "r"(c.data()) : "memory");
  });
  double note = linesPerSecond(lines, rounds, [](const std::string& l) { peerroute::NoteFreeTurnLine(l); });
  double regexOnly = linesPerSecond(lines, rounds / 20, [](const std::string& l) {
    auto v = peerroute::detail::capturedAddresses(l, false);
    asm volatile("" : : "r"(v.data()) : "memory");
  });
  std::fprintf(gOut, "lines per pass: %zu, average length: %zu bytes\n", lines.size(),
               sink / (rounds * lines.size()));
  std::fprintf(gOut, "copy only:                    %12.0f lines/s\n", copy);
  std::fprintf(gOut, "NoteFreeTurnLine (no match):  %12.0f lines/s  (%.2fx the copy loop's time per line)\n",
               note, copy / note);
  std::fprintf(gOut, "four patterns, no pre-filter: %12.0f lines/s  (%.2fx the copy loop's time per line)\n",
               regexOnly, copy / regexOnly);
  std::fprintf(gOut, "goal >= 1000000 lines/s: %s\n", note >= 1e6 ? "met" : "MISSED");
  return note >= 1e6;
}

// Routes go into a network namespace of our own with a default route through 10.77.0.1, where
// the real `ip` can add them; without root, a stand-in `ip` answers instead. Call it before any
// thread exists: only the calling thread and what it starts move into the namespace.
std::string prepareRoutes(const files::TempDir& dir) {
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = proc::run({.argv = args, .out = proc::Output::Pipe});
    return r && r->status.ok();
  };
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && ip({"link", "set", "lo", "up"}) &&
      ip({"link", "add", "zta", "type", "veth", "peer", "name", "ztb"}) &&
      ip({"addr", "add", "10.77.0.2/24", "dev", "zta"}) && ip({"link", "set", "zta", "up"}) &&
      ip({"link", "set", "ztb", "up"}) && ip({"route", "add", "default", "via", "10.77.0.1"})) {
    return "real ip, in a network namespace of its own";
  }
  const std::string bin = dir / "bin";
  (void)files::mkdirAll(bin, 0755);
  (void)files::write(bin + "/ip",
                     "#!/bin/sh\n"
                     "case \"$*\" in\n"
                     "  *'route show default'*) echo 'default via 10.77.0.1 dev eth0' ;;\n"
                     "  *-batch*) cat >/dev/null ;;\n"
                     "esac\n",
                     0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  return "a stand-in ip (not root)";
}

xturn::Config relayConfig(const std::string& listen) {
  xturn::Config c;
  c.Host = "127.0.0.1:9";
  c.VKCallLinks = {"https://vk.invalid/call/join/bench"};
  c.LocalListenAddress = listen;
  c.Threads = 1;
  c.Obf = "none";
  return c;
}

// A relay client that prints `lines` and then its ready line, and stays.
std::string writeClient(const files::TempDir& dir, const std::string& name, const std::string& lines) {
  const std::string out = dir / (name + ".txt");
  (void)files::write(out, lines + "Established DTLS connection\n", 0644);
  const std::string client = dir / name;
  (void)files::write(client, "#!/bin/sh\ncat '" + out + "'\nexec sleep 30\n", 0755);
  return client;
}

struct Timing {
  double ready = 0;  // from the start of the relay client until the run may go on to the tunnel
  double clear = 0;  // the teardown's deletion of the routes it pinned
};

// One start of `client`, in milliseconds.
Timing startToReady(const std::string& client, const std::string& listen) {
  peerroute::Clear();
  (void)peerroute::SnapshotGateway();  // as the run does before the relay starts
  app::RelayClient relay(client, relayConfig(listen), {}, {}, {});
  auto began = Clock::now();
  if (auto st = relay.connect(); !st) std::fprintf(gOut, "connect: %s\n", st.error().message().c_str());
  Timing t;
  t.ready = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  relay.stop();
  auto clearing = Clock::now();
  peerroute::Clear();
  t.clear = std::chrono::duration<double, std::milli>(Clock::now() - clearing).count();
  return t;
}

struct Spread {
  double min, median, max;
};
Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Start-to-ready and teardown times of `runs` runs of a client that prints `lines` before its ready
// line.
std::pair<Spread, Spread> startToReadySpread(const files::TempDir& dir, const std::string& name,
                                             const std::string& listen, const std::string& lines, int runs) {
  const std::string client = writeClient(dir, name, lines);
  std::vector<double> ready, clear;
  for (int i = 0; i < runs; ++i) {
    Timing t = startToReady(client, listen);
    ready.push_back(t.ready);
    clear.push_back(t.clear);
  }
  return {spreadOf(ready), spreadOf(clear)};
}

void printSpread(const char* what, const Spread& s) {
  std::fprintf(gOut, "  %-44s %7.1f / %7.1f / %7.1f ms\n", what, s.min, s.median, s.max);
}

// False when short of the goal.
bool resolvedLines(const files::TempDir& dir, const std::string& routes) {
  // Readiness needs the client's address held; this process holds it for the client.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // The run's crash record follows every change of the pinned set, as in a run.
  const std::string dataDir = dir / "data";
  runstate::Begin(dataDir);
  peerroute::SetPinnedHook([] {
    auto pinned = peerroute::Pinned();
    runstate::SetRoutes(pinned.gateway, pinned.keys);
  });

  // The relay client of the issue names one server 1,000 times; 1,000 servers named once each is
  // the worst a client could do (one batch of 1,000 routes, whose every add the kernel confirms).
  std::string oneServer, manyServers;
  for (int i = 0; i < 1000; ++i) {
    oneServer += "Resolved TURN server 198.18.0.1:3478\n";
    manyServers += "Resolved TURN server 198.18." + std::to_string(i / 250) + "." +
                   std::to_string(i % 250 + 1) + ":3478\n";
  }
  constexpr int kRuns = 9;
  constexpr int kManyRuns = 3;  // each ends with 1,000 route deletions
  auto [quiet, quietClear] = startToReadySpread(dir, "quiet", listen, "", kRuns);
  auto [one, oneClear] = startToReadySpread(dir, "one-server", listen, oneServer, kRuns);
  auto [many, manyClear] = startToReadySpread(dir, "many-servers", listen, manyServers, kManyRuns);
  ::close(holder);
  peerroute::SetPinnedHook({});
  runstate::End();

  const double delay = std::max(0.0, one.median - quiet.median);
  std::fprintf(gOut, "\nroutes: %s; relay client start to ready, min / median / max:\n", routes.c_str());
  printSpread("only its ready line (9 runs)", quiet);
  printSpread("1,000 lines naming one server (9 runs)", one);
  printSpread("1,000 lines naming 1,000 servers (3 runs)", many);
  std::fprintf(gOut, "connect delayed by %.0f ms for 1,000 Resolved TURN server lines (goal ≤ 50 ms)\n",
               delay);
  std::fprintf(gOut, "connect delayed by %.0f ms for 1,000 lines naming 1,000 servers (no goal)\n",
               std::max(0.0, many.median - quiet.median));
  std::fprintf(gOut, "teardown's route deletions, min / median / max:\n");
  printSpread("one server pinned (9 runs)", oneClear);
  printSpread("1,000 servers pinned (3 runs)", manyClear);
  return delay <= 50;
}

}  // namespace

int main() {
  files::TempDir dir("peerroute-bench");
  const std::string routes = prepareRoutes(dir);
  // Keep our figures on the real standard output and send the engine's log to /dev/null.
  gOut = ::fdopen(::dup(STDOUT_FILENO), "w");
  std::setvbuf(gOut, nullptr, _IONBF, 0);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  bool quiet = quietLines();
  bool resolved = resolvedLines(dir, routes);
  return quiet && resolved ? 0 : 1;
}
