#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/fdio.h"
#include "base/files.h"
#include "base/strings.h"
#include "status.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr auto kStopGrace = 8s;
constexpr auto kStopPoll = 100ms;
constexpr auto kAfterKill = 200ms;
// After the engine has ended, its output is read to the end before the status is settled, so a
// fatal line always counts before the exit does. A child of the engine that outlives it could
// keep the pipe open for ever; past this bound the rest of the output is given up.
constexpr auto kDrainBound = 2s;

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> supportBase() {
  auto home = homeDir();
  if (!home) return fail(home.error());
#ifdef __APPLE__
  return files::join(files::join(*home, "Library"), "Application Support");
#else
  // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  return files::join(*home, ".local/share");
#endif
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> supportDir() {
  auto base = supportBase();
  if (!base) return fail(base.error());
  std::string dir = files::join(*base, "zepra-tunlet-gui");
  if (auto made = files::mkdirAll(dir, 0755); !made) return fail(made.error());
  return dir;
}

Result<std::string_view> embeddedCLI(const ImageProvider& image) {
  std::string_view bytes = image ? image() : std::string_view{};
  if (bytes.empty()) return fail("embedded CLI binary is empty — rebuild with build.sh");
  return bytes;
}

Result<std::string> ensureCLIBinary(const ImageProvider& image) {
  auto dir = supportDir();
  if (!dir) return fail(dir.error());
  std::string binDir = files::join(*dir, "bin");
  if (auto made = files::mkdirAll(binDir, 0755); !made) return fail(made.error());
  auto bytes = embeddedCLI(image);
  if (!bytes) return fail(bytes.error());
  std::string target = files::join(binDir, "zepra-tunlet");
  if (files::sizeOf(target) == static_cast<long long>(bytes->size())) {
    ::chmod(target.c_str(), 0755);
    return target;
  }
  // A new file renamed into place: an engine still running from the old file keeps its own
  // copy, and a crash half-way never leaves a torn executable behind.
  if (auto written = files::writeAtomic(target, *bytes, 0755); !written) return fail(written.error());
  return target;
}

Launch buildLaunch(std::string_view login, std::string_view password, std::string_view key, std::string_view api,
                   bool cacheTunnel, const std::string& dataDir) {
  Launch out;
  auto addPair = [&](const char* flag, std::string_view value) {
    std::string v = str::trim(value);
    if (v.empty()) return;
    out.args.push_back(flag);
    out.args.push_back(std::move(v));
  };
  addPair("-api", api);
  if (cacheTunnel) {
    out.args.push_back("-cache-tunnel");
    addPair("-key", key);
  } else {
    addPair("-login", login);
    if (std::string pw = str::trim(password); !pw.empty()) {
      out.args.push_back("-password-stdin");
      out.stdinPassword = std::move(pw);
    }
    addPair("-key", key);
  }
  out.args.push_back("-data-dir");
  out.args.push_back(dataDir);
  return out;
}

Runner::Runner(LineFn onStatus, LineFn onLog, ExitFn onExit, ImageProvider image)
    : onStatus_(std::move(onStatus)),
      onLog_(std::move(onLog)),
      onExit_(std::move(onExit)),
      image_(std::move(image)),
      status_(status::Idle) {}

Runner::~Runner() {
  Stop();
  joinThreads();
}

std::string Runner::Status() const {
  std::lock_guard lock(valueMu_);
  return status_;
}

std::string Runner::LastError() const {
  std::lock_guard lock(valueMu_);
  return lastErr_;
}

void Runner::setStatus(const std::string& s) {
  {
    std::lock_guard lock(valueMu_);
    status_ = s;
  }
  if (onStatus_) onStatus_(s);
}

void Runner::setLastError(const std::string& e) {
  std::lock_guard lock(valueMu_);
  lastErr_ = e;
}

void Runner::emit(const std::string& line) {
  if (onLog_) onLog_(line);
  auto change = status::fromLine(line);
  if (!change) return;
  if (change->lastError) setLastError(*change->lastError);
  setStatus(change->status);
}

void Runner::joinThreads() {
  std::lock_guard lock(threadsMu_);
  if (pump_.joinable()) pump_.join();
  if (watcher_.joinable()) watcher_.join();
}

::Status Runner::Start(const std::string& login, const std::string& password, const std::string& key,
                       const std::string& api, bool cacheTunnel) {
  {
    std::lock_guard lock(mu_);
    if (cmd_ || starting_) return fail("already running");
    starting_ = true;
  }
  struct ClearStarting {
    Runner* r;
    ~ClearStarting() {
      std::lock_guard lock(r->mu_);
      r->starting_ = false;
      r->startDone_.notify_all();
    }
  } clearStarting{this};

  // The previous run's watcher may still be settling; its last words must come before ours.
  joinThreads();

  auto bin = ensureCLIBinary(image_);
  if (!bin) return fail(bin.error());
  auto dir = supportDir();
  if (!dir) return fail(dir.error());
  std::string logPath = files::join(*dir, "session.log");
  std::string pidPath = files::join(*dir, "session.pid");
  (void)files::removeIfExists(logPath);

  Launch launch = buildLaunch(login, password, key, api, cacheTunnel, files::join(*dir, "data"));
  setStatus(std::string(status::Starting));
  setLastError("");
  emit("starting " + *bin + " " + str::join(launch.args, " "));

  proc::Options opts;
  opts.argv.push_back(*bin);
  opts.argv.insert(opts.argv.end(), launch.args.begin(), launch.args.end());
  opts.cwd = files::dirName(*bin);
  opts.in = launch.stdinPassword.empty() ? proc::Input::Null : proc::Input::Pipe;
  opts.out = proc::Output::Pipe;
  auto child = proc::spawn(opts);
  if (!child) {
    setStatus(std::string(status::Error));
    setLastError(child.error().message());
    return fail(child.error());
  }
  if (!launch.stdinPassword.empty()) {
    // An engine that died at once has closed its end: its exit status tells the story, not EPIPE.
    (void)fdio::writeAll((*child)->inputFd(), launch.stdinPassword + "\n");
    (*child)->closeInput();
  }

  {
    std::lock_guard lock(mu_);
    cmd_ = *child;
    bin_ = *bin;
    logPath_ = logPath;
    pidPath_ = pidPath;
  }
  (void)files::writeAtomic(pidPath, std::to_string((*child)->pid()) + "\n", 0600);

  auto run = std::make_shared<RunState>();
  int out = (*child)->takeOutput();
  std::lock_guard lock(threadsMu_);
  pump_ = std::thread(&Runner::pump, this, out, logPath, run);
  watcher_ = std::thread(&Runner::watch, this, *child, pidPath, run);
  return {};
}

void Runner::pump(int fd, std::string logPath, std::shared_ptr<RunState> run) {
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string pending;
  pending.reserve(kInitialLineBuffer);
  // A line beyond the limit ends the line reading, but the pipe is still drained so the engine
  // never blocks on a full pipe.
  bool overflow = false;
  // The lines of one read go to the session log in one write, then to the listeners in order.
  std::vector<std::string> lines;
  std::string record;
  auto deliver = [&] {
    record.clear();
    for (const auto& l : lines) {
      record += l;
      record += '\n';
    }
    if (logFd >= 0 && !record.empty()) writeAll(logFd, record);
    for (const auto& l : lines) emit(l);
    lines.clear();
  };
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  };

  std::vector<char> chunk(kInitialLineBuffer);
  for (;;) {
    {
      std::lock_guard lock(run->mu);
      if (run->abandon) break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kStopPoll.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (overflow) continue;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) {
        overflow = true;
        break;
      }
      take(std::string_view(pending).substr(start, nl - start));
    }
    deliver();
    pending.erase(0, start);
    if (pending.size() > kMaxLine) overflow = true;
  }
  if (!overflow && !pending.empty()) {
    take(pending);
    deliver();
  }
  if (logFd >= 0) ::close(logFd);
  ::close(fd);
  std::lock_guard lock(run->mu);
  run->pumpDone = true;
  run->cv.notify_all();
}

void Runner::watch(std::shared_ptr<proc::Child> child, std::string pidPath, std::shared_ptr<RunState> run) {
  proc::ExitStatus exit = child->wait();
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) cmd_.reset();
  }
  (void)files::removeIfExists(pidPath);
  {
    std::unique_lock lock(run->mu);
    if (!run->cv.wait_for(lock, kDrainBound, [&] { return run->pumpDone; })) run->abandon = true;
  }
  settle(exit);
  if (onExit_) onExit_();
}

void Runner::settle(const proc::ExitStatus& exit) {
  std::string st = Status();
  if (st == status::Stopping) {
    setStatus(std::string(status::Idle));
    emit("process exited");
  } else if (!exit.ok() && st != status::Error && st != status::Idle) {
    setLastError(exit.text());
    setStatus(std::string(status::Error));
    emit("process exited: " + exit.text());
  } else if (st != status::Error) {
    setStatus(std::string(status::Idle));
    emit("process exited");
  }
}

// A killed engine had no chance to take down its tunnel, stop its relay client or delete its host
// routes; it left a record of them in its data directory, and "-cleanup" undoes them from it.
void Runner::cleanupAfterKill(const std::string& bin) {
  auto dir = supportDir();
  if (bin.empty() || !dir) return;
  emit("cleaning up after the killed engine");
  auto run = proc::run({.argv = {bin, "-cleanup", "-data-dir", files::join(*dir, "data")},
                        .out = proc::Output::Pipe});
  if (!run) {
    emit("cleanup: " + run.error().message());
    return;
  }
  for (const auto& line : str::split(run->output, "\n")) {
    if (!line.empty()) emit(line);
  }
}

::Status Runner::Stop() {
  std::shared_ptr<proc::Child> child;
  {
    // A Start on its way finishes first (it never waits on the network), so the engine it is
    // about to launch is stopped too instead of being left running unseen.
    std::unique_lock lock(mu_);
    startDone_.wait(lock, [&] { return !starting_; });
    child = cmd_;
  }
  if (child) {
    setStatus(std::string(status::Stopping));
    emit("stopping…");
    child->signal(SIGINT);
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (cmd_ != child) break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        child->signal(SIGKILL);
        std::this_thread::sleep_for(kAfterKill);
        std::string bin;
        {
          std::lock_guard lock(mu_);
          if (cmd_ == child) cmd_.reset();
          bin = bin_;
        }
        cleanupAfterKill(bin);
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStopPoll, deadline - now));
    }
  }
  setStatus(std::string(status::Idle));
  return {};
}

}  // namespace runner
