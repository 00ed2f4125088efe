#pragma once
// Helpers shared by the desktop panel tests: a private environment per test program, a recorder
// for the runner's callbacks, fake engines and waiting on the Qt event loop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner.h"

namespace guitest {

using namespace std::chrono_literals;

// Points HOME, the XDG folders and Qt at a fresh temporary directory for the whole program and
// keeps the test away from any session bus (and so from a real credential store), unless
// `keepBus` is set.
void isolateEnvironment(bool keepBus);

// The panel's support folder under the isolated HOME.
std::string supportDir();

// Collects what a Runner reports, from any thread.
class Recorder {
 public:
  runner::LineFn statusFn();
  runner::LineFn logFn();
  runner::ExitFn exitFn();

  std::vector<std::string> statuses() const;
  std::vector<std::string> lines() const;
  int exits() const;
  // Waits until the engine has ended `n` times in total.
  bool waitExits(int n, std::chrono::milliseconds timeout = 20s) const;
  // Waits until some status equal to `s` has been reported.
  bool waitStatus(const std::string& s, std::chrono::milliseconds timeout = 20s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> statuses_;
  std::vector<std::string> lines_;
  int exits_ = 0;
};

// An image provider that hands out `script` (a shell script run in place of the engine).
runner::ImageProvider scriptImage(std::string script);

// Runs the Qt event loop until `done` holds or the time is up.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

}  // namespace guitest
