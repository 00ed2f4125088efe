// A chatty relay client's output through the panel's session log: an hour of it at the rate that
// once grew the log by 1.04 MB/s (3.7 GB), in the reads the output pump makes. Prints what is on
// disk afterwards and how fast the log took it. Goal: bounded, at most twice the 10 MiB cap.
//
//   build/bench/sessionlog_bench [seconds-of-output]        (default 3600)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "sessionlog.h"

namespace {

double sizeMB(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size / 1e6 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 3600;
  constexpr double kRate = 1.04e6;  // bytes of output a second
  files::TempDir dir("sessionlog-bench");
  const std::string path = dir / "session.log";
  auto log = sessionlog::Log::open(path);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().message().c_str());
    return 1;
  }
  // One pump read: some 60 lines of "Resolved TURN server ..." at a time.
  std::string record;
  for (int i = 0; record.size() < 4000; ++i)
    record += "Resolved TURN server 198.51.100." + std::to_string(i % 250) + ":3478\n";
  const long total = static_cast<long>(kRate * seconds);
  auto start = std::chrono::steady_clock::now();
  long written = 0;
  for (; written < total; written += static_cast<long>(record.size())) {
    if (!log->write(record)) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double onDisk = sizeMB(path) + sizeMB(path + ".1");
  std::printf("output: %.1f MB (%ld s at 1.04 MB/s), written in %.2f s (%.0f MB/s)\n", written / 1e6, seconds,
              secs, written / 1e6 / secs);
  std::printf("on disk: session.log %.2f MB + session.log.1 %.2f MB = %.2f MB   goal: at most %.2f MB\n",
              sizeMB(path), sizeMB(path + ".1"), onDisk, 2 * sessionlog::kDefaultCap / 1e6);
  return onDisk <= 2 * sessionlog::kDefaultCap / 1e6 ? 0 : 1;
}
