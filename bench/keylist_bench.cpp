// Sign-in with a key list of 50,000 keys against our panel emulator over real TLS on loopback, each
// in a fresh process as the engine's is: that process's resident peak, what stays resident after
// sign-in, and the CPU time sign-in took (all threads). The panel sends the list twice, in the
// sign-in answer and as the key list, as it does. A first sign-in (a data directory of its own:
// password sign-in, the key cache written) and a later one (the saved session, the cache found
// unchanged) do different work, so each kind is run `runs` times and held against the goals. What
// stays is counted in anonymous memory (the heap and the like): the code that sign-in ran stays
// mapped from the executable, as it should.
// Goals for both kinds: peak 30 MB or less, nothing kept after sign-in (under 1 MB), 150 ms of
// CPU or less; an unchanged cache never written again.
//
//     build/bench/keylist_bench [runs]        (default 3)
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/signin.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/process.h"
#include "support/emulator.h"
#include "support/testing.h"

namespace {

constexpr int kKeys = 50'000;

jsonx::Json config() {
  jsonx::Json keys = jsonx::Json::array();
  for (int i = 1; i <= kKeys; ++i) {
    const std::string n = std::to_string(i);
    keys.push_back({{"id", i},
                    {"name", "wg-turn:user" + n},
                    {"vpn_name", "vpn-" + n},
                    {"service_name", "wg-turn"},
                    {"service_type", "wg-turn"},
                    {"frozen", false}});
  }
  return {{"accounts", jsonx::Json::array({{{"login", "bench"}, {"password", "pw"}, {"token", "tok"}}})},
          {"keys", std::move(keys)},
          {"key_configs",
           {{"wg-turn:user1",
             "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = aGVsbG8=\n"
             "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.1:51820\n"}}}};
}

// A field of /proc/self/status in kB.
long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return -1;
}

double cpuMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Figures {
  double peakMB = 0, keptMB = 0, cpuMs = 0, startMB = 0;
  bool rewritten = false;
};

// In the child: one sign-in, its figures printed on one line for the parent.
int signInChild(const std::string& base, const std::string& dataDir) {
  heap::keepLargeBuffersApart();  // as the engine does at its start
  const std::string cache = files::join(dataDir, "cache/keys.json");
  struct stat before {};
  bool existed = ::stat(cache.c_str(), &before) == 0;
  const long startKB = statusKB("RssAnon");
  const long startRssKB = statusKB("VmRSS");
  const double startCpu = cpuMillis();
  app::SignInInput in{.dataDir = dataDir, .apiBase = base, .login = "bench", .password = "pw"};
  auto selection = app::selectKey(in);
  const double cpu = cpuMillis() - startCpu;
  if (!selection) {
    std::fprintf(stderr, "sign-in failed: %s\n", selection.error().message().c_str());
    return 1;
  }
  struct stat after {};
  ::stat(cache.c_str(), &after);
  bool rewritten =
      !existed || after.st_ino != before.st_ino || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
  std::printf("FIGURES %f %f %f %d %f\n", statusKB("VmHWM") / 1024.0,
              (statusKB("RssAnon") - startKB) / 1024.0, cpu, rewritten ? 1 : 0, startRssKB / 1024.0);
  return 0;
}

Figures signIn(const std::string& self, const testing_support::PanelEmulator& panel,
               const std::string& dataDir) {
  auto run = proc::run({.argv = {self, "--child", panel.baseURL(), dataDir}, .out = proc::Output::Pipe});
  if (!run || !run->status.ok()) {
    std::fprintf(stderr, "the sign-in process failed: %s\n",
                 run ? run->output.c_str() : run.error().message().c_str());
    std::exit(1);
  }
  Figures f{};
  int rewritten = 0;
  size_t at = run->output.find("FIGURES ");
  if (at == std::string::npos || std::sscanf(run->output.c_str() + at, "FIGURES %lf %lf %lf %d %lf",
                                             &f.peakMB, &f.keptMB, &f.cpuMs, &rewritten, &f.startMB) != 5) {
    std::fprintf(stderr, "no figures from the sign-in process: %s\n", run->output.c_str());
    std::exit(1);
  }
  f.rewritten = rewritten != 0;
  return f;
}

void report(const char* what, std::vector<double> v, const char* goal) {
  std::sort(v.begin(), v.end());
  std::printf("  %-34s min %7.1f  median %7.1f  max %7.1f   goal %s\n", what, v.front(), v[v.size() / 2],
              v.back(), goal);
}

void reportAll(const char* kind, const std::vector<Figures>& runs) {
  std::vector<double> peak, kept, cpu;
  for (const Figures& f : runs) {
    peak.push_back(f.peakMB);
    kept.push_back(f.keptMB);
    cpu.push_back(f.cpuMs);
  }
  std::printf("%s, %zu runs:\n", kind, runs.size());
  report("resident peak of the process (MB)", peak, "30 or less");
  report("heap kept after sign-in (MB)", kept, "under 1");
  report("CPU time of sign-in (ms)", cpu, "150 or less");
}

void printRun(const char* kind, int i, const Figures& f) {
  std::printf("%s %d: peak %.1f MB (%.1f MB resident before sign-in), kept %.2f MB, CPU %.0f ms, cache %s\n",
              kind, i + 1, f.peakMB, f.startMB, f.keptMB, f.cpuMs, f.rewritten ? "written" : "unchanged");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return signInChild(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testing_support::PanelEmulator panel;
  testing_support::ScopedEnv env("SSL_CERT_FILE", panel.caPath());
  panel.setConfig(config());
  files::TempDir dir("keylist-bench");
  const std::string self = "/proc/self/exe";  // this program again, wherever it was started from

  std::vector<Figures> first, later;
  std::string data;
  for (int i = 0; i < runs; ++i) {
    data = dir / ("first-" + std::to_string(i + 1));
    first.push_back(signIn(self, panel, data));
    printRun("first sign-in", i, first.back());
  }
  std::printf("key cache: %.1f MB\n", files::read(data + "/cache/keys.json").value_or("").size() / 1e6);
  int rewrites = 0;
  for (int i = 0; i < runs; ++i) {
    later.push_back(signIn(self, panel, data));
    printRun("later sign-in", i, later.back());
    rewrites += later.back().rewritten;
  }
  std::printf("%d keys\n", kKeys);
  reportAll("first sign-in (password, cache written)", first);
  reportAll("later sign-in (saved session, cache unchanged)", later);
  std::printf("%-36s %d of %d runs   goal 0\n", "unchanged cache written again", rewrites, runs);
  return 0;
}
