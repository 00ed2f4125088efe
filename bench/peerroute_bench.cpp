// NoteFreeTurnLine runs on the relay client's output pump for every line it prints; most of those
// lines name no address. Measures the cost of such lines against a loop that only copies them.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "peerroute/peerroute.h"

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main() {
  auto lines = sampleLines();
  for (const auto& line : lines) {
    if (!peerroute::detail::capturedAddresses(line, false).empty()) {
      std::fprintf(stderr, "sample line matches a pattern: %s\n", line.c_str());
      return 1;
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
  std::printf("lines per pass: %zu, average length: %zu bytes\n", lines.size(),
              sink / (rounds * lines.size()));
  std::printf("copy only:                    %12.0f lines/s\n", copy);
  std::printf("NoteFreeTurnLine (no match):  %12.0f lines/s  (%.2fx the copy loop's time per line)\n", note,
              copy / note);
  std::printf("four patterns, no pre-filter: %12.0f lines/s  (%.2fx the copy loop's time per line)\n",
              regexOnly, copy / regexOnly);
  std::printf("goal >= 1000000 lines/s: %s\n", note >= 1e6 ? "met" : "MISSED");
  return note >= 1e6 ? 0 : 1;
}
