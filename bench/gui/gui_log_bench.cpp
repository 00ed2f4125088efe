// A chatty engine against the window: a fake engine prints 20,000 lines a second for 10 seconds
// while a 1 ms timer on the interface thread measures how long the event loop is ever kept
// from running. Goals: no stall above 50 ms, and the log view ends with exactly the last 40000
// bytes of the output.
//
//   build/bench/gui_log_bench [lines-per-second] [seconds]
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "window.h"

namespace {

// CPU time of the calling thread: tells work done on the interface thread from time it spent
// waiting for a core.
qint64 threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Paced in 10 ms steps; every line is numbered so the expected tail can be rebuilt here.
const char* kChattyEngine = R"PY(#!/usr/bin/env python3
import sys, time
rate, seconds = int(sys.argv[-2]), int(sys.argv[-1])
per_tick = rate // 100
start = time.monotonic()
n = 0
for tick in range(seconds * 100):
    due = start + tick / 100.0
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    chunk = []
    for _ in range(per_tick):
        chunk.append("2025/01/02 10:00:00 [freeturn] relay stats line %07d rx=1234 tx=5678\n" % n)
        n += 1
    sys.stdout.write("".join(chunk))
    sys.stdout.flush()
)PY";

std::string line(int n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "2025/01/02 10:00:00 [freeturn] relay stats line %07d rx=1234 tx=5678", n);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

  files::TempDir home("zepra-gui-bench");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  (void)files::mkdirAll(home / "run", 0700);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  gui::applyDarkTheme(app);
  // The rate and duration are written into the fake engine itself.
  std::string script = kChattyEngine;
  script.replace(script.find("sys.argv[-2]"), 12, std::to_string(rate));
  script.replace(script.find("sys.argv[-1]"), 12, std::to_string(seconds));
  auto image = std::make_shared<const std::string>(script);
  gui::Window window([image] { return std::string_view(*image); });
  window.show();

  std::vector<qint64> gaps;
  std::vector<qint64> busy;  // interface-thread CPU time within each gap
  qint64 lastCpu = 0;
  QElapsedTimer sinceTick;
  QElapsedTimer total;
  bool measuring = false;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 cpu = threadCpuNs();
    if (measuring) {
      gaps.push_back(sinceTick.nsecsElapsed());
      busy.push_back(cpu - lastCpu);
    }
    lastCpu = cpu;
    sinceTick.restart();
    measuring = true;
  });

  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const std::string& text = window.logText();
    // Quitting closes the window (saving fields, stopping the runner): not part of the measure.
    if (text.size() >= 14 && text.compare(text.size() - 14, 14, "process exited") == 0) {
      probe.stop();
      app.quit();
    }
    if (total.elapsed() > (seconds + 30) * 1000) app.exit(2);
  });

  QTimer::singleShot(0, [&] {
    window.findChild<QPushButton*>("connect")->click();
    total.start();
    sinceTick.start();
    probe.start();
    watch.start();
  });
  const int rc = app.exec();
  probe.stop();
  if (rc == 2) {
    std::printf("engine did not finish in time\n");
    return 1;
  }

  const int lines = rate * seconds;
  std::string expected;
  for (int n = std::max(0, lines - 2000); n < lines; ++n) expected += line(n) + "\n";
  expected += "process exited";
  expected = expected.substr(expected.size() - gui::kLogCap);
  const std::string& got = window.logText();
  const bool viewMatches =
      window.findChild<QPlainTextEdit*>("log")->toPlainText().toStdString() == got;

  size_t worst = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] > gaps[worst]) worst = i;
  }
  const double worstBusy = busy.empty() ? 0 : static_cast<double>(busy[worst]) / 1e6;
  const double maxBusy = busy.empty() ? 0 : static_cast<double>(*std::max_element(busy.begin(), busy.end())) / 1e6;
  std::sort(gaps.begin(), gaps.end());
  auto ms = [](qint64 ns) { return static_cast<double>(ns) / 1e6; };
  const double maxStall = gaps.empty() ? 0 : ms(gaps.back());
  const double p99 = gaps.empty() ? 0 : ms(gaps[gaps.size() * 99 / 100]);
  const double p50 = gaps.empty() ? 0 : ms(gaps[gaps.size() / 2]);
  std::printf("engine output:     %d lines in %d s (%d lines/s, %zu bytes per line)\n", lines, seconds, rate,
              line(0).size() + 1);
  std::printf("run time:          %.2f s\n", total.elapsed() / 1000.0);
  std::printf("event loop ticks:  %zu (1 ms timer)\n", gaps.size());
  std::printf("tick gap:          median %.2f ms, p99 %.2f ms, max %.2f ms\n", p50, p99, maxStall);
  std::printf("interface thread:  busy %.2f ms within the longest gap; longest busy stretch %.2f ms\n", worstBusy,
              maxBusy);
  std::printf("log view:          %zu bytes, last 40000 bytes %s, widget text %s\n", got.size(),
              got == expected ? "match" : "DIFFER", viewMatches ? "matches" : "DIFFERS");
  const bool ok = maxStall <= 50.0 && got == expected && viewMatches;
  std::printf("goal (stall <= 50 ms, exact tail): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
