/*
 * Gives a test program a throwaway home directory and environment, records callbacks from other
 * threads and waits for results. isolateEnvironment stores the path that supportDir reads, so it
 * must run first, and before a QApplication is constructed, since Qt picks its platform then.
 * Recorder's callbacks change state under one mutex and wake its waiters, which block without
 * running Qt events; waitUntil polls and does run them.
 */
#include "guisupport.h"

#include <QCoreApplication>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/files.h"

namespace guitest {
namespace {

std::string& home() {
  static std::string path;
  return path;
}

}  // namespace

void isolateEnvironment(bool keepBus) {
  // One directory per test program, removed at exit by the static TempDir.
  static files::TempDir dir("zepra-gui-test");
  home() = dir.path();
  auto set = [](const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); };
  set("HOME", dir.path());
  set("XDG_CONFIG_HOME", dir / "config");
  set("XDG_DATA_HOME", dir / "share");
  set("XDG_CACHE_HOME", dir / "cache");
  set("XDG_RUNTIME_DIR", dir / "run");
  (void)files::mkdirAll(dir / "run", 0700);
  // No engine service of the machine's own: a test that wants one starts it here.
  set("ZEPRA_SERVICE_SOCKET", dir / "run/zepra-tunlet.sock");
  // A platform already chosen in the environment wins over offscreen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) set("QT_QPA_PLATFORM", "offscreen");
  if (!keepBus) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
}

std::string supportDir() {
  return files::join(files::join(home(), "share"), "zepra-tunlet-gui");
}

runner::LineFn Recorder::statusFn() {
  // Captures a bare this, so the Recorder must outlive whatever holds the callback.
  return [this](const std::string& s) {
    std::lock_guard lock(mu_);
    statuses_.push_back(s);
    cv_.notify_all();
  };
}

runner::LineFn Recorder::logFn() {
  return [this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  };
}

runner::ExitFn Recorder::exitFn() {
  return [this] {
    std::lock_guard lock(mu_);
    ++exits_;
    cv_.notify_all();
  };
}

std::vector<std::string> Recorder::statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::vector<std::string> Recorder::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int Recorder::exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

bool Recorder::waitExits(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts exits since construction: after one finished run, waiting for the next takes n = 2, as
  // n = 1 returns at once.
  return cv_.wait_for(lock, timeout, [&] { return exits_ >= n; });
}

bool Recorder::waitStatus(const std::string& s, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Searches the whole history, so a status reported before the call also counts.
    for (const auto& x : statuses_) {
      if (x == s) return true;
    }
    return false;
  });
}

runner::ImageProvider scriptImage(std::string script) {
  // Copies of the provider share this one string, and the views it returns stay valid only while a
  // copy lives.
  auto bytes = std::make_shared<const std::string>(std::move(script));
  return [bytes] { return std::string_view(*bytes); };
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace guitest
