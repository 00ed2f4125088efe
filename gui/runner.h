#pragma once
// Owns the engine child process of the panel: installs the engine carried inside the panel's own
// executable, starts it with the user's values, copies its output to the session log and to the
// listeners, derives the status from that output, and stops it on request. Free of widgets so it
// can be driven and tested without a window; every callback runs on the runner's own threads.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "enginelink.h"
#include "sessionlog.h"

namespace runner {

using LineFn = std::function<void(const std::string&)>;
using ExitFn = std::function<void()>;
// Hands out the engine image. The panel's executable passes its compiled-in copy; tests pass a
// small script in its place.
using ImageProvider = std::function<std::string_view()>;

// The panel's own folder (created 0755): $XDG_DATA_HOME or ~/.local/share on Linux,
// ~/Library/Application Support on macOS, then "zepra-tunlet-gui". The engine runs from it with the
// panel's rights, so it must belong to the panel's user and be writable by no one else, and is not
// followed through a link; run as root, no folder above it may be changeable by another user
// either. Otherwise an error names the folder at fault.
Result<std::string> supportDir();
// The engine image, or an error for an empty one.
Result<std::string_view> embeddedCLI(const ImageProvider& image);
// The installed engine's path. A file there that is not the image byte for byte (by its SHA-256),
// not this user's, or a link, is replaced by a new file; a matching one only gets its mode back.
// The folder "bin" follows the support directory's rules. Each start checks the digest again
// right before the engine runs.
Result<std::string> ensureCLIBinary(const ImageProvider& image);

// The engine's arguments (program name not included) and the password it reads from standard
// input. The password never goes on the command line, where any local user could read it.
struct Launch {
  std::vector<std::string> args;
  std::string stdinPassword;  // empty: standard input stays closed
};
using Protection = enginelink::Protection;
Launch buildLaunch(std::string_view login, std::string_view password, std::string_view key,
                   std::string_view api, bool cacheTunnel, const std::string& dataDir,
                   Protection protection = {});

class Runner : public enginelink::EngineLink {
 public:
  // `onState` gets each state the engine publishes on its state descriptor; the status word follows
  // from it (connview::statusWord), never from the engine's log.
  Runner(LineFn onStatus, LineFn onLog, ExitFn onExit, ImageProvider image, enginelink::StateFn onState = {});
  // Stops a running engine and waits for the runner's threads.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  enginelink::Kind kind() const override { return enginelink::Kind::Child; }
  // Returns once the engine process runs; it does not wait for the connection.
  ::Status Start(const std::string& login, const std::string& password, const std::string& key,
                 const std::string& api, bool cacheTunnel, Protection protection = {}) override;
  // SIGINT, then SIGKILL when the engine has not ended after 8 seconds. Leaves the status "Idle".
  ::Status Stop() override;

  // The engine's -list-keys over the panel's own data directory, given kListKeysWait.
  static constexpr std::chrono::seconds kListKeysWait{5};
  Result<std::vector<keylist::Key>> ListKeys() override;

  std::string Status() const override;
  std::string LastError() const override;
  // Stores and reports the status, even when it is unchanged.
  void setStatus(const std::string& s) override;
  void setLastError(const std::string& e) override;
  // One line to the log listener.
  void emit(const std::string& line);
  // One state: to the state listener, then its status word (kept at "Stopping…" while a stop is
  // under way and the state is still an active one).
  void takeState(const conn::State& state);

 private:
  // Shared by the output pump and the exit watcher of one engine process.
  struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    bool pumpDone = false;
    bool abandon = false;
  };

  // The two thread entries of a run. Each guards its work: what it throws ends the run through
  // failRun instead of ending the panel.
  // Reads the engine's output; `log` is the session log opened for it, if any.
  void pump(int fd, int stateFd, std::optional<sessionlog::Log> log, std::shared_ptr<RunState> run);
  void pumpLines(int fd, int& stateFd, std::optional<sessionlog::Log> log, RunState& run);
  void watch(std::shared_ptr<proc::Child> child, std::string pidPath, std::shared_ptr<RunState> run);
  void watchExit(const std::shared_ptr<proc::Child>& child, const std::string& pidPath, RunState& run,
                 bool& exitReported);
  void settle(const proc::ExitStatus& exit);
  // Status "Error" with `why`, and the engine stopped: a run the panel can no longer follow must
  // not go on unseen.
  void failRun(const std::string& why) noexcept;
  // SIGINT, then SIGKILL after the grace; a killed engine's leftovers are cleaned up.
  void stopChild(const std::shared_ptr<proc::Child>& child);
  void joinThreads();

  void cleanupAfterKill(const std::string& bin, const std::string& digest);

  const LineFn onStatus_;
  const LineFn onLog_;
  const ExitFn onExit_;
  const ImageProvider image_;
  const enginelink::StateFn onState_;

  std::mutex mu_;  // guards the fields below up to the threads; never held across waits or callbacks
  std::shared_ptr<proc::Child> cmd_;
  std::string bin_;
  std::string binDigest_;  // SHA-256 of the image bin_ was installed from
  std::string logPath_;
  std::string pidPath_;
  bool starting_ = false;  // a Start between its check and its spawn also counts as running
  std::condition_variable startDone_;

  std::mutex threadsMu_;  // the pump and watcher of the latest run
  std::thread pump_;
  std::thread watcher_;

  mutable std::mutex valueMu_;  // status and last error are swapped whole, readable from any thread
  std::string status_;
  std::string lastErr_;
};

}  // namespace runner
