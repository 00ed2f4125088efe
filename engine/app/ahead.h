#pragma once
// A step of the connect started ahead of its turn, on a thread of its own, because it needs nothing
// the steps before it still settle: the relay settings and the release check go out while the
// key's configuration downloads. What it logs is held back and shown where the run takes its
// result, so the log keeps the order the steps had when they ran one after another.
//
// From its start it is armed as a clean-up: a run that ends while the step is still going (a fatal
// error elsewhere, a signal) calls it off, so that its waits return Cancelled as at a shutdown,
// and waits for it; a download it was writing is then removed by the download itself, and nothing
// runs on beside the teardown. Its lines are then dropped: the step never had its turn.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shutdown.h"
#include "base/cancel.h"
#include "base/log.h"

namespace app {

template <class T>
class Ahead {
 public:
  // Starts `step` at once. When no thread can be made, it runs in take() instead: later, not lost.
  Ahead(std::string name, std::function<T()> step) : state_(std::make_shared<State>()) {
    state_->step = std::move(step);
    armCleanup(std::move(name), [state = state_] { callOff(*state); });
    try {
      state_->worker = std::thread([state = state_] { run(*state); });
    } catch (const std::system_error&) {
    }
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { callOff(*state_); }

  // Shows what the step logged so far, then its later lines as they come, waits for it and returns
  // its result. An exception it threw is thrown here, in the taker's thread. Once only, and never
  // after abandon().
  T take() {
    State& s = *state_;
    if (!s.worker.joinable() && !s.done) run(s);
    s.hold.release();
    join(s);
    if (s.thrown) std::rethrow_exception(s.thrown);
    if (!s.result) throw std::logic_error("a step was taken after it was called off");
    return std::move(*s.result);
  }

  // Calls the step off and waits for it; its lines are dropped. For a step whose result the run
  // will not use after all.
  void abandon() { callOff(*state_); }

 private:
  struct State {
    std::function<T()> step;
    std::thread worker;
    std::mutex joinMu;
    std::atomic<bool> callOff{false};
    LogHold hold;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr thrown;
  };

  static void run(State& s) {
    LogHold::Bind bind(s.hold);
    cancel::bindThread(&s.callOff);
    try {
      s.result.emplace(s.step());
    } catch (...) {
      s.thrown = std::current_exception();
    }
    cancel::bindThread(nullptr);
    s.done = true;
  }

  static void join(State& s) {
    std::lock_guard lock(s.joinMu);
    // A clean-up run from the step's own thread (an exception that escaped it) must not wait for
    // itself.
    if (s.worker.joinable() && s.worker.get_id() != std::this_thread::get_id()) s.worker.join();
  }

  static void callOff(State& s) {
    s.callOff = true;
    join(s);
  }

  std::shared_ptr<State> state_;
};

}  // namespace app
