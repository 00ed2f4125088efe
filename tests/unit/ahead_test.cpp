// A step started ahead of its turn: its lines where it used to run, its result or exception for the
// taker, and a run that ends while it is in flight calling it off without leaving its work behind.
#include "app/ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/shutdown.h"
#include "base/cancel.h"
#include "base/files.h"
#include "base/log.h"

namespace {

using namespace std::chrono_literals;

// A one-way gate between threads.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What a download does with its temporary file: there while it runs, removed when it is called
// off (as the shutdown's cancellation makes it), kept as the result when it completes.
std::string fakeDownload(const std::string& path, Gate& started, const std::atomic<bool>& finish) {
  (void)files::write(path + ".tmp", "part", 0600);
  logf("[step] downloading");
  started.open();
  // Bounded, so that a call-off that does not arrive fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finish && std::chrono::steady_clock::now() < deadline) {
    if (cancel::requested()) {
      (void)files::removeIfExists(path + ".tmp");
      logf("[step] cancelled");
      return "cancelled";
    }
    std::this_thread::sleep_for(1ms);
  }
  (void)files::write(path, "whole", 0600);
  (void)files::removeIfExists(path + ".tmp");
  logf("[step] done");
  return "done";
}

TEST(Ahead, LinesComeOutWhereTheStepIsTakenEvenWhenItLogsBeforeAndAfter) {
  LogCapture capture;
  Gate logged, more;
  app::Ahead<int> step("step", [&] {
    logf("[step] one");
    logged.open();
    more.wait();
    logf("[step] two");
    return 42;
  });
  logged.wait();
  logf("[main] before");
  more.open();
  EXPECT_EQ(step.take(), 42);
  logf("[main] after");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[main] before", "[step] one", "[step] two", "[main] after"}));
}

TEST(Ahead, OnceTakenTheStepsLaterLinesGoOutAsTheyCome) {
  LogCapture capture;
  LogHold hold;
  Gate held, released, liveLogged, end;
  std::thread worker([&] {
    LogHold::Bind bind(hold);
    logf("held");
    held.open();
    released.wait();
    logf("live");
    liveLogged.open();
    end.wait();
  });
  held.wait();
  EXPECT_FALSE(capture.contains("held"));
  hold.release();
  EXPECT_TRUE(capture.contains("held"));
  released.open();
  liveLogged.wait();
  // Still in the bound thread, which has not ended: a long download shows its progress.
  EXPECT_TRUE(capture.contains("live"));
  end.open();
  worker.join();
  logf("unbound");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"held", "live", "unbound"}));
}

TEST(Ahead, AnExceptionOfTheStepIsThrownToTheTaker) {
  app::Ahead<int> step("step", []() -> int { throw std::runtime_error("parser gave up"); });
  EXPECT_THROW(
      {
        try {
          step.take();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "parser gave up");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Ahead, CallingOffStopsThatStepAloneLeavesNothingAndDropsItsLines) {
  files::TempDir tmp{"ahead"};
  struct Case {
    const char* how;
    void (*end)(app::Ahead<std::string>&);
  };
  const std::vector<Case> cases = {
      {"abandoned", [](app::Ahead<std::string>& s) { s.abandon(); }},
      // A run that fails elsewhere, or a signal, runs the clean-ups: the step's is among them.
      {"the run's clean-ups", [](app::Ahead<std::string>&) { app::runCleanups(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    LogCapture capture;
    const std::string path = tmp / c.how;
    Gate started;
    std::atomic<bool> finish{false};
    app::Ahead<std::string> step("download", [&] { return fakeDownload(path, started, finish); });
    started.wait();
    EXPECT_TRUE(files::exists(path + ".tmp"));
    c.end(step);
    EXPECT_FALSE(cancel::requested()) << "the call-off is the step's alone, no shutdown of the process";
    EXPECT_FALSE(files::exists(path + ".tmp"));
    EXPECT_FALSE(files::exists(path));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{}) << "a step that never had its turn says nothing";
  }
}

TEST(Ahead, ATakenStepIsNotCalledOffByTheCleanUpsThatFollow) {
  files::TempDir tmp{"ahead"};
  LogCapture capture;
  Gate started;
  std::atomic<bool> finish{true};
  app::Ahead<std::string> step("download", [&] { return fakeDownload(tmp / "client", started, finish); });
  EXPECT_EQ(step.take(), "done");
  app::runCleanups();
  EXPECT_TRUE(files::exists(tmp / "client"));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[step] downloading", "[step] done"}));
}

}  // namespace
