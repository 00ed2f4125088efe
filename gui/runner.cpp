#include "runner.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/fdio.h"
#include "base/files.h"
#include "base/guard.h"
#include "base/strings.h"
#include "connview.h"
#include "status.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr auto kStopGrace = 8s;
constexpr auto kStopPoll = 100ms;
constexpr auto kKillWait = 2s;
// After the engine has ended, its output is read to the end before the status is settled, so a
// fatal line always counts before the exit does. A child of the engine that outlives it could
// keep the pipe open for ever; past this bound the rest of the output is given up.
constexpr auto kDrainBound = 2s;
// The descriptor number the engine publishes its states on, and the longest state line kept.
constexpr int kStateFd = 3;
constexpr size_t kMaxStateLine = 64 * 1024;
constexpr mode_t kEngineMode = 0755;
constexpr const char* kSkippedLine = "output line longer than 1 MiB skipped";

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

bool runningAsRoot() {
  return ::geteuid() == 0;
}

bool writableByOthers(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string refusal(const std::string& what, const std::string& path, const std::string& why) {
  return what + " " + path + " " + why + "; refusing to run the engine from it";
}

// The folders the engine is installed and run from must be this user's alone: whoever else may
// change them can put a program of their own where the panel starts the engine, which then runs
// with the panel's rights and reads the password. A link is refused too, because its target is
// not the folder that was checked.
Status checkOwnDir(const std::string& what, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(pathError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return fail(refusal(what, dir, "is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return fail(pathError("mkdir", dir, ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    std::string why =
        "is owned by uid " + std::to_string(st.st_uid) + ", not uid " + std::to_string(::geteuid());
    return fail(refusal(what, dir, why));
  }
  if (writableByOthers(st)) return fail(refusal(what, dir, "is writable by other users"));
  return {};
}

// Why a user other than root may rename or replace entries of `dir`, or "" when none may. A
// sticky folder such as /tmp lets each user change only their own entries.
std::string openToOthers(const std::string& dir, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return dir + " belongs to uid " + std::to_string(st.st_uid);
  if (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0) return dir + " is writable by other users";
  return "";
}

// Run as root with another user's HOME, that user could swap a whole folder above the support
// directory between the engine's check and its start, however well the support directory itself
// is guarded. So as root every existing folder on the way there, by its name and by its real
// location, must be out of other users' reach. Checked before anything is created as root.
Status checkAncestorsForRoot(const std::string& dir) {
  auto refuse = [&](const std::string& why) {
    return fail(why + "; refusing to run the engine as root from " + dir);
  };
  std::string deepestExisting;
  for (std::string d = files::dirName(dir);; d = files::dirName(d)) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      if (deepestExisting.empty()) deepestExisting = d;
      if (auto why = openToOthers(d, st); !why.empty()) return refuse(why);
    } else if (errno != ENOENT) {
      return fail(pathError("stat", d, errno));
    }
    if (d == "/" || d == ".") break;
  }
  if (deepestExisting.empty()) return {};
  char real[PATH_MAX];
  if (::realpath(deepestExisting.c_str(), real) == nullptr) {
    return fail(pathError("realpath", deepestExisting, errno));
  }
  for (std::string d = real;; d = files::dirName(d)) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) return fail(pathError("lstat", d, errno));
    if (auto why = openToOthers(d, st); !why.empty()) return refuse(why);
    if (d == "/") break;
  }
  return {};
}

std::string hex(const unsigned char* bytes, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// The digest of what remains to be read from `fd`, or "" on a read error.
std::string sha256OfFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<char> buf(kInitialLineBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  return hex(md, len);
}

// Whether `path` is the engine image: a regular file of this user (never reached through a link)
// holding exactly the image's bytes. With `repairMode` a matching file only has its mode set
// back; without it the mode must already be the engine's, so no one else could have written it.
bool isEngineImage(const std::string& path, const std::string& digest, bool repairMode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && sha256OfFile(fd) == digest;
  if (ok && (st.st_mode & 07777) != kEngineMode) ok = repairMode && ::fchmod(fd, kEngineMode) == 0;
  ::close(fd);
  return ok;
}

struct Installed {
  std::string path;
  std::string digest;
};

// Writes the engine image to `bin/zepra-tunlet` unless the file there already is the image.
Result<Installed> installEngine(const ImageProvider& image) {
  auto dir = supportDir();
  if (!dir) return fail(dir.error());
  std::string binDir = files::join(*dir, "bin");
  if (auto made = files::mkdirAll(binDir, 0755); !made) return fail(made.error());
  if (auto own = checkOwnDir("engine directory", binDir); !own) return fail(own.error());
  auto bytes = embeddedCLI(image);
  if (!bytes) return fail(bytes.error());
  Installed out{files::join(binDir, "zepra-tunlet"), sha256(*bytes)};
  if (isEngineImage(out.path, out.digest, true)) return out;
  // A new file renamed into place: an engine still running from the old file keeps its own
  // copy, a crash half-way never leaves a torn executable behind, and whatever was planted under
  // the name (a link included) is replaced rather than written through.
  if (auto written = files::writeAtomic(out.path, *bytes, kEngineMode); !written) {
    return fail(written.error());
  }
  if (!isEngineImage(out.path, out.digest, false)) {
    return fail("installed engine " + out.path + " does not match the panel's own copy");
  }
  return out;
}

// Checked right before each start, after the log line and the arguments are ready, so the file
// run is the file checked.
Status verifyEngine(const std::string& path, const std::string& digest) {
  if (!isEngineImage(path, digest, false)) {
    return fail("installed engine " + path + " changed after it was installed; refusing to run it");
  }
  return {};
}

}  // namespace

Result<std::string> supportDir() {
  auto base = supportBase();
  if (!base) return fail(base.error());
  std::string dir = files::join(*base, "zepra-tunlet-gui");
  if (runningAsRoot()) {
    if (auto safe = checkAncestorsForRoot(dir); !safe) return fail(safe.error());
  }
  if (auto made = files::mkdirAll(dir, 0755); !made) return fail(made.error());
  if (auto own = checkOwnDir("support directory", dir); !own) return fail(own.error());
  return dir;
}

Result<std::string_view> embeddedCLI(const ImageProvider& image) {
  std::string_view bytes = image ? image() : std::string_view{};
  if (bytes.empty()) return fail("embedded CLI binary is empty — rebuild with build.sh");
  return bytes;
}

Result<std::string> ensureCLIBinary(const ImageProvider& image) {
  auto installed = installEngine(image);
  if (!installed) return fail(installed.error());
  return installed->path;
}

Launch buildLaunch(std::string_view login, std::string_view password, std::string_view key,
                   std::string_view api, bool cacheTunnel, const std::string& dataDir,
                   Protection protection) {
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
  if (protection.keepIPv6) out.args.push_back("-keep-ipv6");
  if (protection.strict) out.args.push_back("-strict");
  if (protection.lanDNS) out.args.push_back("-lan-dns");
  out.args.push_back("-data-dir");
  out.args.push_back(dataDir);
  return out;
}

Runner::Runner(LineFn onStatus, LineFn onLog, ExitFn onExit, ImageProvider image, enginelink::StateFn onState)
    : onStatus_(std::move(onStatus)),
      onLog_(std::move(onLog)),
      onExit_(std::move(onExit)),
      image_(std::move(image)),
      onState_(std::move(onState)),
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
}

void Runner::takeState(const conn::State& state) {
  const bool active =
      !std::holds_alternative<conn::Idle>(state) && !std::holds_alternative<conn::Failed>(state);
  if (active && Status() == status::Stopping) return;
  if (const auto* failed = std::get_if<conn::Failed>(&state)) setLastError(failed->error);
  if (onState_) onState_(state);
  setStatus(connview::statusWord(state));
}

void Runner::joinThreads() {
  std::lock_guard lock(threadsMu_);
  if (pump_.joinable()) pump_.join();
  if (watcher_.joinable()) watcher_.join();
}

::Status Runner::Start(const std::string& login, const std::string& password, const std::string& key,
                       const std::string& api, bool cacheTunnel, Protection protection) {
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

  auto installed = installEngine(image_);
  if (!installed) return fail(installed.error());
  const std::string& bin = installed->path;
  auto dir = supportDir();
  if (!dir) return fail(dir.error());
  std::string logPath = files::join(*dir, "session.log");
  std::string pidPath = files::join(*dir, "session.pid");
  auto log = sessionlog::Log::open(logPath);

  Launch launch = buildLaunch(login, password, key, api, cacheTunnel, files::join(*dir, "data"), protection);
  setStatus(std::string(status::Starting));
  setLastError("");
  emit("starting " + bin + " " + str::join(launch.args, " "));
  if (!log) emit("session log not recorded: " + log.error().message());
  auto failStart = [&](const Error& e) -> ::Status {
    setStatus(std::string(status::Error));
    setLastError(e.message());
    return fail(e);
  };

  // The engine's states come on a pipe of their own: nothing it logs can pass for one.
  int states[2] = {-1, -1};
  if (auto made = fdio::makePipe(states); !made) return failStart(made.error());
  proc::Options opts;
  opts.argv = {bin, "-state-fd", std::to_string(kStateFd)};
  opts.argv.insert(opts.argv.end(), launch.args.begin(), launch.args.end());
  opts.cwd = files::dirName(bin);
  opts.in = launch.stdinPassword.empty() ? proc::Input::Null : proc::Input::Pipe;
  opts.out = proc::Output::Pipe;
  opts.pass = proc::PassedFd{states[1], kStateFd};
  auto same = verifyEngine(bin, installed->digest);
  auto child = same ? proc::spawn(opts) : Result<std::shared_ptr<proc::Child>>(std::unexpected(same.error()));
  ::close(states[1]);
  if (!child) {
    ::close(states[0]);
    return failStart(child.error());
  }
  if (!launch.stdinPassword.empty()) {
    // An engine that died at once has closed its end: its exit status tells the story, not EPIPE.
    (void)fdio::writeAll((*child)->inputFd(), launch.stdinPassword + "\n");
    (*child)->closeInput();
  }

  {
    std::lock_guard lock(mu_);
    cmd_ = *child;
    bin_ = bin;
    binDigest_ = installed->digest;
    logPath_ = logPath;
    pidPath_ = pidPath;
  }
  (void)files::writeAtomic(pidPath, std::to_string((*child)->pid()) + "\n", 0600);

  auto run = std::make_shared<RunState>();
  int out = (*child)->takeOutput();
  std::lock_guard lock(threadsMu_);
  std::optional<sessionlog::Log> sessionLog;
  if (log) sessionLog.emplace(std::move(*log));
  pump_ = std::thread(&Runner::pump, this, out, states[0], std::move(sessionLog), run);
  watcher_ = std::thread(&Runner::watch, this, *child, pidPath, run);
  return {};
}

void Runner::pump(int fd, int stateFd, std::optional<sessionlog::Log> log, std::shared_ptr<RunState> run) {
  auto thrown = guard::thrownBy([&] { pumpLines(fd, stateFd, std::move(log), *run); });
  // Closed first: an engine that is told to stop must not block on a pipe nobody reads.
  ::close(fd);
  if (stateFd >= 0) ::close(stateFd);
  {
    std::lock_guard lock(run->mu);
    run->pumpDone = true;
    run->cv.notify_all();
  }
  if (thrown) failRun("reading the engine's output: " + *thrown);
}

// `stateFd` is set to -1 once it is closed here.
void Runner::pumpLines(int fd, int& stateFd, std::optional<sessionlog::Log> log, RunState& run) {
  // State lines are taken whole; one that does not read as a state is refused, never guessed at.
  std::string stateLine;
  auto readStates = [&]() -> bool {
    char buf[4096];
    ssize_t n = ::read(stateFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    stateLine.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = stateLine.find('\n')) != std::string::npos) {
      auto state = conn::decode(std::string_view(stateLine).substr(0, nl));
      stateLine.erase(0, nl + 1);
      if (state) {
        takeState(*state);
      } else {
        emit("unreadable state from the engine: " + state.error().message());
      }
    }
    if (stateLine.size() > kMaxStateLine) stateLine.clear();
    return true;
  };
  // The lines of one read go to the session log in one write, then to the listeners in order.
  std::vector<std::string> lines;
  std::string record;
  auto deliver = [&] {
    record.clear();
    for (const auto& l : lines) {
      record += l;
      record += '\n';
    }
    // A session log that cannot be written (a full disk) must not hold up the engine's output.
    if (log && !record.empty()) (void)log->write(record);
    for (const auto& l : lines) emit(l);
    lines.clear();
  };
  // An over-long line is skipped whole. The notice is the runner's own line: it reaches the
  // listeners, in the line's place, but not the log.
  proc::LineReader reader([&](std::string_view line, bool overlong) {
    if (!overlong) {
      lines.emplace_back(line);
      return;
    }
    deliver();
    emit(kSkippedLine);
  });

  std::vector<char> chunk(kInitialLineBuffer);
  for (;;) {
    {
      std::lock_guard lock(run.mu);
      if (run.abandon) break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stateFd, POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(kStopPoll.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    if (p[1].revents != 0 && !readStates()) {
      ::close(stateFd);
      stateFd = -1;
    }
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reader.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
    deliver();
  }
  reader.finish();
  deliver();
  // The engine's output has ended with it: what it published last is in the pipe already.
  while (stateFd >= 0) {
    pollfd p{stateFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kStopPoll.count())) <= 0 || !readStates()) {
      ::close(stateFd);
      stateFd = -1;
    }
  }
}

void Runner::watch(std::shared_ptr<proc::Child> child, std::string pidPath, std::shared_ptr<RunState> run) {
  bool exitReported = false;
  auto thrown = guard::thrownBy([&] { watchExit(child, pidPath, *run, exitReported); });
  if (!thrown) return;
  failRun("watching the engine: " + *thrown);
  if (exitReported || !onExit_) return;
  (void)guard::thrownBy(onExit_);
}

void Runner::watchExit(const std::shared_ptr<proc::Child>& child, const std::string& pidPath, RunState& run,
                       bool& exitReported) {
  proc::ExitStatus exit = child->wait();
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) cmd_.reset();
  }
  (void)files::removeIfExists(pidPath);
  {
    std::unique_lock lock(run.mu);
    if (!run.cv.wait_for(lock, kDrainBound, [&] { return run.pumpDone; })) run.abandon = true;
  }
  settle(exit);
  exitReported = true;
  if (onExit_) onExit_();
}

void Runner::failRun(const std::string& why) noexcept {
  (void)guard::thrownBy([&] {
    const std::string message = "the panel could not follow the engine: " + why;
    {
      std::lock_guard lock(valueMu_);
      status_ = status::Error;
      lastErr_ = message;
    }
    // The listeners are told each on their own: one that throws again must not keep the engine
    // from being stopped.
    (void)guard::thrownBy([&] {
      if (onStatus_) onStatus_(std::string(status::Error));
    });
    (void)guard::thrownBy([&] {
      if (onLog_) onLog_("error: " + message);
    });
    std::shared_ptr<proc::Child> child;
    {
      std::lock_guard lock(mu_);
      child = cmd_;
    }
    if (child) stopChild(child);
  });
}

void Runner::stopChild(const std::shared_ptr<proc::Child>& child) {
  // SIGINT to the engine alone: it takes down what it has set up, in order, and stops its own
  // helpers. Only an engine that does not end in time is killed.
  auto stopped = child->terminate(
      {.first = SIGINT, .firstToChildOnly = true, .grace = kStopGrace, .killWait = kKillWait});
  if (stopped == proc::Stopped::OnRequest) return;
  std::string bin, digest;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) cmd_.reset();
    bin = bin_;
    digest = binDigest_;
  }
  cleanupAfterKill(bin, digest);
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
void Runner::cleanupAfterKill(const std::string& bin, const std::string& digest) {
  auto dir = supportDir();
  if (bin.empty() || !dir) return;
  emit("cleaning up after the killed engine");
  if (auto same = verifyEngine(bin, digest); !same) {
    emit("cleanup: " + same.error().message());
    return;
  }
  auto run = proc::run(
      {.argv = {bin, "-cleanup", "-data-dir", files::join(*dir, "data")}, .out = proc::Output::Pipe});
  if (!run) {
    emit("cleanup: " + run.error().message());
    return;
  }
  for (const auto& line : str::split(run->output, "\n")) {
    if (!line.empty()) emit(line);
  }
}

Result<std::vector<keylist::Key>> Runner::ListKeys() {
  auto bin = ensureCLIBinary(image_);
  if (!bin) return fail(bin.error());
  auto dir = supportDir();
  if (!dir) return fail(dir.error());
  auto child = proc::spawn({.argv = {*bin, "-list-keys", "-data-dir", files::join(*dir, "data")},
                            .newProcessGroup = true,
                            .out = proc::Output::Pipe});
  if (!child) return fail(child.error());
  // The engine only reads a file for this; one that hangs must not hold the panel.
  const int fd = (*child)->takeOutput();
  const auto deadline = std::chrono::steady_clock::now() + kListKeysWait;
  std::string output;
  bool late = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) late = true;
    if (ready <= 0) break;
    char buf[16384];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (late) (*child)->signalGroup(SIGKILL);
  const proc::ExitStatus status = (*child)->wait();
  if (late)
    return fail("the engine did not list the keys within " + std::to_string(kListKeysWait.count()) + " s");
  if (!status.ok()) return fail("list keys: the engine ended with " + status.text());
  return keylist::parse(output);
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
    stopChild(child);
  }
  setStatus(std::string(status::Idle));
  return {};
}

}  // namespace runner
