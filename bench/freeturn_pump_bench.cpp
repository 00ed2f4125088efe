// How fast the relay client's output reaches the engine's log, against `cat` over the same bytes,
// and how soon WaitReady returns after the client's DTLS line when its address is already held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "freeturn/proxy.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 1'000'000;
FILE* gOut = nullptr;  // the real standard output; fd 1 carries the engine's log to /dev/null

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Neither shell script used as the client reads its arguments, so these values only have to
// satisfy Proxy. The listen address is what differs between the two measurements.
xturn::Config relayConfig(const std::string& listen) {
  xturn::Config c;
  c.Host = "127.0.0.1:9";
  c.VKCallLinks = {"https://vk.invalid/call/join/bench"};
  c.LocalListenAddress = listen;
  c.Threads = 1;
  c.Obf = "none";
  return c;
}

void writeExecutable(const std::string& path, const std::string& text) {
  (void)files::write(path, text, 0755);
}

// The baseline covers launching cat and collecting its whole output through a pipe, so process
// start counts here as it does in pumpSeconds. The size test is only a floor: the full output has
// far more than one byte per line.
double catSeconds(const std::string& data) {
  auto began = Clock::now();
  auto run = proc::run({.argv = {"cat", data}, .out = proc::Output::Pipe});
  auto took = Clock::now() - began;
  if (!run || run->output.size() < static_cast<size_t>(kLines)) std::fprintf(gOut, "cat failed\n");
  return seconds(took);
}

double pumpSeconds(const files::TempDir& dir, const std::string& data) {
  const std::string client = dir / "client";
  // exec puts cat in the shell's place, so no extra shell stays between the proxy and the output.
  writeExecutable(client, "#!/bin/sh\nexec cat '" + data + "'\n");
  // Declared before the proxy, so it is destroyed after it and outlives the hook that refers to
  // it. Relaxed order is enough because the count is the only thing shared.
  std::atomic<int> seen{0};
  freeturn::Proxy proxy;
  proxy.SetLogHook([&](const std::string&) { seen.fetch_add(1, std::memory_order_relaxed); });
  auto began = Clock::now();
  if (!proxy.Start(client, relayConfig("127.0.0.1:1"), {})) return -1;
  while (seen.load() < kLines) std::this_thread::sleep_for(200us);
  return seconds(Clock::now() - began);
}

void pumpThroughput() {
  files::TempDir dir("pump-bench");
  const std::string data = dir / "lines.txt";
  std::string text;
  // Each line is 19 fixed bytes plus the digits of its number, about 24.9 MB in all.
  for (int i = 0; i < kLines; ++i) text += "relay: session " + std::to_string(i) + " ok\n";
  (void)files::write(data, text, 0644);

  double cat = 1e9, pump = 1e9;
  // The fastest of three rounds is kept for each side, which drops rounds slowed by other load.
  // Alternating the two exposes both to similar conditions.
  for (int round = 0; round < 3; ++round) {
    cat = std::min(cat, catSeconds(data));
    pump = std::min(pump, pumpSeconds(dir, data));
  }
  std::fprintf(gOut, "pump: %d lines (%.1f MB) in %.3f s = %.0f lines/s (goal >= 300000)\n", kLines,
               static_cast<double>(text.size()) / 1e6, pump, kLines / pump);
  std::fprintf(gOut, "cat over the same output: %.3f s = %.0f lines/s; pump takes %.1fx the time of cat\n", cat,
               kLines / cat, pump / cat);
}

// The client's address is held by us; the client prints the DTLS line at varying moments so that
// it falls anywhere within the 100 ms probe cadence.
void readinessLatency() {
  files::TempDir dir("ready-bench");
  // Bound with port 0, so the kernel picks a free UDP port that getsockname then reads back. The
  // socket stays open through all the rounds to keep the address taken.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  std::vector<double> latencies;
  for (int round = 0; round < 20; ++round) {
    const std::string client = dir / "client";
    // The delay runs from 0.250 s in round 0 to 0.383 s in round 19, in 7 ms steps, a spread wider
    // than one 100 ms probe interval. The final sleep keeps the client alive after its line.
    writeExecutable(client, "#!/bin/sh\nsleep 0." + std::to_string(250 + round * 7) +
                                "\necho 'Established DTLS connection'\nexec sleep 30\n");
    std::mutex mu;
    Clock::time_point lineAt{};
    freeturn::Proxy proxy;
    proxy.SetLogHook([&](const std::string& line) {
      if (line.find("Established DTLS connection") == std::string::npos) return;
      std::lock_guard lock(mu);
      lineAt = Clock::now();
    });
    if (!proxy.Start(client, relayConfig(listen), {})) return;
    auto ready = proxy.WaitReady(10s);
    // Taken before the lock, so waiting for the mutex never adds to the latency.
    auto returned = Clock::now();
    std::lock_guard lock(mu);
    if (!ready) {
      std::fprintf(gOut, "WaitReady failed: %s\n", ready.error().message().c_str());
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(returned - lineAt).count());
  }
  ::close(holder);
  std::sort(latencies.begin(), latencies.end());
  // With 20 sorted samples the median printed is index 10, the upper of the two middle values.
  std::fprintf(gOut, "WaitReady after the DTLS line (address held), %zu runs: median %.2f ms, max %.2f ms (goal <= 10 ms)\n",
               latencies.size(), latencies[latencies.size() / 2], latencies.back());
}

}  // namespace

int main() {
  // Keep our figures on the real standard output and send the engine's log to /dev/null.
  gOut = ::fdopen(::dup(STDOUT_FILENO), "w");
  std::setvbuf(gOut, nullptr, _IONBF, 0);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  pumpThroughput();
  readinessLatency();
  return 0;
}
