#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fdio.h"
#include "base/procinfo.h"
#include "base/strings.h"
#include "base/trust.h"

extern char** environ;

namespace proc {
namespace {

#if defined(__APPLE__)
// macOS cannot make a descriptor close-on-exec atomically, so one that another thread has just
// opened could slip into the child. The child gets only what the file actions name instead.
constexpr short kCloseOtherDescriptors = POSIX_SPAWN_CLOEXEC_DEFAULT;
// A standard stream the child shares with us; one that is closed here stays closed there.
int inheritStream(posix_spawn_file_actions_t* actions, int fd) {
  if (::fcntl(fd, F_GETFD) < 0) return 0;
  return posix_spawn_file_actions_addinherit_np(actions, fd);
}
#else
// Linux makes every descriptor close-on-exec from its creation (pipe2, SOCK_CLOEXEC, O_CLOEXEC).
constexpr short kCloseOtherDescriptors = 0;
int inheritStream(posix_spawn_file_actions_t*, int) {
  return 0;
}
#endif

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Build settings that carry a credential: the engine reads them, no child needs them.
constexpr std::string_view kSecretVariables[] = {"ZEPRA_XTURN_TOKEN"};

// Set once by requireRootOwnedPrograms, never cleared.
std::atomic<bool> gRootOwnedOnly{false};

// How long a waiter gives a forwarded child's last output to come through after the child ended;
// a grandchild that keeps the pipe open must not hold the waiter up.
constexpr auto kForwardGrace = std::chrono::milliseconds(500);

// How often a stop looks again whether a group has emptied; nothing wakes a waiter for that.
constexpr auto kGroupPoll = std::chrono::milliseconds(20);

// True while any process, a zombie included, is still in the group: its id cannot be given to
// anyone else then, so a signal to it reaches only what was in it.
bool groupHasMembers(pid_t group) {
  return ::killpg(group, 0) == 0 || errno == EPERM;
}

// The three steps every stop takes. `ended` waits until the deadline or until nothing is left and
// says which; `send` signals what the plan names.
Stopped stopByPlan(const StopPlan& plan, const std::function<void(int sig, bool childOnly)>& send,
                   const std::function<bool(std::chrono::steady_clock::time_point)>& ended) {
  const auto now = std::chrono::steady_clock::now;
  if (ended(now())) return Stopped::OnRequest;
  send(plan.first, plan.firstToChildOnly);
  if (ended(now() + plan.grace)) return Stopped::OnRequest;
  send(SIGKILL, false);
  return ended(now() + plan.killWait) ? Stopped::Killed : Stopped::Stuck;
}

std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's two setup objects for one spawn; err is set when either could not be made.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = 0;
  bool actionsMade = false;
  bool attrMade = false;

  SpawnSetup() {
    err = posix_spawn_file_actions_init(&actions);
    actionsMade = err == 0;
    if (actionsMade) err = posix_spawnattr_init(&attr);
    attrMade = actionsMade && err == 0;
  }
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Collects the first error of a series of setup calls (no memory, a bad descriptor).
class FirstError {
 public:
  void operator()(int rc) {
    if (err_ == 0) err_ = rc;
  }
  int value() const { return err_; }

 private:
  int err_ = 0;
};

// The child's standard streams and working directory. inRead and outWrite are the pipe ends the
// child gets (Input::Pipe, Output::Pipe).
int addFileActions(posix_spawn_file_actions_t* actions, const Options& opts, int inRead, int outWrite,
                   int passed) {
  FirstError check;
  switch (opts.in) {
    case Input::Null:
      check(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0));
      break;
    case Input::Pipe:
      check(posix_spawn_file_actions_adddup2(actions, inRead, 0));
      break;
    case Input::Inherit:
      check(inheritStream(actions, 0));
      break;
  }
  switch (opts.out) {
    case Output::Pipe:
    case Output::Forward:
      check(posix_spawn_file_actions_adddup2(actions, outWrite, 1));
      check(posix_spawn_file_actions_adddup2(actions, outWrite, 2));
      break;
    case Output::Null:
      check(posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0));
      check(posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0));
      break;
    case Output::Inherit:
      check(inheritStream(actions, 1));
      check(inheritStream(actions, 2));
      break;
  }
  // After the streams, from a copy numbered above its target: no earlier step can overwrite it, and
  // it overwrites nothing an earlier step still needs.
  if (opts.pass) check(posix_spawn_file_actions_adddup2(actions, passed, opts.pass->as));
  if (!opts.cwd.empty()) check(posix_spawn_file_actions_addchdir_np(actions, opts.cwd.c_str()));
  return check.value();
}

// The engine blocks or catches SIGINT and SIGTERM for itself; a child starts with neither.
int setAttributes(posix_spawnattr_t* attr, const Options& opts) {
  FirstError check;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | kCloseOtherDescriptors;
  if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(attr, 0));
  }
  check(posix_spawnattr_setflags(attr, flags));
  sigset_t empty, defaults;
  sigemptyset(&empty);
  check(posix_spawnattr_setsigmask(attr, &empty));
  sigemptyset(&defaults);
  // Ignored dispositions survive exec: the ones the engine ignores are reset as well.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  check(posix_spawnattr_setsigdefault(attr, &defaults));
  return check.value();
}

}  // namespace

std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + signalName(signal);
  return "exit status " + std::to_string(code);
}

Status RunResult::asStatus() const {
  if (status.ok()) return {};
  return fail(status.text());
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const auto& dir : str::split(path ? path : "", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // The engine runs with administrator rights: a tool that only the working directory
      // provides (an empty or relative PATH element) is refused, never run.
      if (candidate.front() != '/') {
        return fail("exec: " + str::quote(name) +
                    ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
  }
  return fail("exec: " + str::quote(name) + ": executable file not found in $PATH");
}

bool passedToChildren(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  for (auto secret : kSecretVariables) {
    if (name == secret) return false;
  }
  return true;
}

std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!passedToChildren(entry)) continue;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == key;
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void requireRootOwnedPrograms() {
  gRootOwnedOnly.store(true);
}

Result<std::shared_ptr<Child>> spawn(const Options& opts) {
  if (opts.argv.empty()) return fail("exec: no command");
  auto program = lookPath(opts.argv[0]);
  if (!program) return fail(program.error());
  if (gRootOwnedOnly.load()) {
    if (auto trusted = trust::rootOnly(*program); !trusted) {
      return fail(wrap("refusing to run " + *program, trusted.error()));
    }
  }

  // The child's copy is made from a private duplicate above the target number, closed after the
  // spawn; dup2 onto the target clears its close-on-exec flag in the child alone.
  int passed = -1;
  if (opts.pass) {
    if (opts.pass->as < 3 || opts.pass->fd < 0)
      return fail("spawn: a passed descriptor must become 3 or more");
    passed = ::fcntl(opts.pass->fd, F_DUPFD_CLOEXEC, opts.pass->as + 1);
    if (passed < 0)
      return fail(Error::fromErrno("spawn: descriptor " + std::to_string(opts.pass->fd), errno));
  }
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (opts.out == Output::Pipe || opts.out == Output::Forward) {
    if (auto made = fdio::makePipe(outPipe); !made) {
      closeFd(passed);
      return fail(made.error());
    }
  }
  if (opts.in == Input::Pipe) {
    if (auto made = fdio::makePipe(inPipe); !made) {
      closeFd(outPipe[0]);
      closeFd(outPipe[1]);
      closeFd(passed);
      return fail(made.error());
    }
  }

  SpawnSetup setup;
  int rc = setup.err;
  if (rc == 0) rc = addFileActions(&setup.actions, opts, inPipe[0], outPipe[1], passed);
  if (rc == 0) rc = setAttributes(&setup.attr, opts);

  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> env;
  if (opts.env) {
    for (const auto& entry : *opts.env) {
      if (passedToChildren(entry)) env.push_back(entry);
    }
  } else {
    env = environWith({});
  }
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);

  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, cArgv.data(), cEnv.data());
  }
  closeFd(outPipe[1]);
  closeFd(inPipe[0]);
  closeFd(passed);
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(inPipe[1]);
    return fail(Error::fromErrno("fork/exec " + *program + ": " + errnoText(rc), rc));
  }

  auto child = std::shared_ptr<Child>(new Child());
  child->pid_ = pid;
  child->leadsGroup_ = opts.newProcessGroup;
  child->inFd_ = inPipe[1];
  if (opts.out == Output::Forward) {
    child->forwarding_ = true;
    std::thread([child, fd = outPipe[0]] { child->forward(fd); }).detach();
  } else {
    child->outFd_ = outPipe[0];
  }
  std::thread([child] { child->reap(); }).detach();
  return child;
}

Child::~Child() {
  closeFd(outFd_);
  closeFd(inFd_);
}

int Child::takeOutput() {
  int fd = outFd_;
  outFd_ = -1;
  return fd;
}

void Child::closeInput() {
  closeFd(inFd_);
}

void Child::reap() {
  // Wait without reaping first: while the zombie exists its pid cannot be reused, so signal()
  // (which checks reaped_ under the same lock) can never hit another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw)) {
    status_.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status_.signal = WTERMSIG(raw);
  }
  reaped_ = true;
  cv_.notify_all();
}

void Child::forward(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Nobody may read the engine's output any more: the copy is then dropped, the pipe drained.
    (void)fdio::writeAll(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  forwarding_ = false;
  cv_.notify_all();
}

ExitStatus Child::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reaped_; });
  cv_.wait_for(lock, kForwardGrace, [&] { return !forwarding_; });
  return status_;
}

std::optional<ExitStatus> Child::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return reaped_; })) return std::nullopt;
  cv_.wait_for(lock, kForwardGrace, [&] { return !forwarding_; });
  return status_;
}

bool Child::exited() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

void Child::signal(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, sig);
}

void Child::signalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) ::killpg(pid_, sig);
}

void Child::sendToGroup(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_ || groupHasMembers(pid_)) ::killpg(pid_, sig);
}

Stopped Child::terminate(const StopPlan& plan) {
  auto send = [&](int sig, bool childOnly) {
    if (childOnly || !leadsGroup_) {
      signal(sig);
    } else {
      sendToGroup(sig);
    }
  };
  auto ended = [&](std::chrono::steady_clock::time_point deadline) {
    auto left = [&] {
      auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return std::max(rest, std::chrono::milliseconds(0));
    };
    // The child's exit wakes this at once; the rest of its group can only be looked at.
    if (!exited() && !waitFor(left())) return false;
    while (leadsGroup_ && procinfo::groupHasLiveMembers(pid_)) {
      if (left().count() == 0) return false;
      std::this_thread::sleep_for(std::min(left(), kGroupPoll));
    }
    return true;
  };
  return stopByPlan(plan, send, ended);
}

bool signalIfSame(pid_t pid, const procinfo::Identity& expected, int sig, bool wholeGroup) {
  if (pid <= 1 || !procinfo::isSameProcess(pid, expected)) return false;
  if (wholeGroup && ::getpgid(pid) == pid) return ::killpg(pid, sig) == 0;
  return ::kill(pid, sig) == 0;
}

Stopped terminateGroup(pid_t group, const std::function<bool()>& leaderIsOurs, const StopPlan& plan) {
  if (group <= 1) return Stopped::OnRequest;
  bool signalled = false;
  auto send = [&](int sig, bool childOnly) {
    if (!signalled) {
      if (!leaderIsOurs()) return;
      signalled = true;
      if (childOnly) {
        ::kill(group, sig);
        return;
      }
    } else if (!groupHasMembers(group)) {
      return;
    }
    ::killpg(group, sig);
  };
  auto ended = [&](std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Before any signal, only the recorded leader counts: a group of someone else is no concern.
      if (!signalled && !leaderIsOurs()) return true;
      if (signalled && !procinfo::groupHasLiveMembers(group)) return true;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kGroupPoll));
    }
  };
  return stopByPlan(plan, send, ended);
}

void LineReader::feed(std::string_view data) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const bool ends = nl != std::string_view::npos;
    std::string_view piece = data.substr(0, nl);
    data.remove_prefix(ends ? nl + 1 : data.size());
    if (skipping_) {
      skipping_ = !ends;
      continue;
    }
    if (ends && partial_.empty()) {
      complete(piece);
      continue;
    }
    // Never more than kMaxLine + 2 bytes: enough to tell an over-long line from one that ends in
    // "\r\n" right at the cap.
    partial_.append(piece.substr(0, kMaxLine + 2 - std::min(partial_.size(), kMaxLine + 2)));
    if (ends) {
      complete(partial_);
      partial_.clear();
    } else if (partial_.size() > kMaxLine + 1 ||
               (partial_.size() == kMaxLine + 1 && partial_.back() != '\r')) {
      overlong(partial_);
      partial_.clear();
      skipping_ = true;
    }
  }
}

void LineReader::finish() {
  if (!skipping_ && !partial_.empty()) complete(partial_);
  partial_.clear();
  skipping_ = false;
}

void LineReader::complete(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) return overlong(line);
  sink_(line, false);
}

void LineReader::overlong(std::string_view line) {
  sink_(line.substr(0, kMaxLine), true);
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<RunResult> run(Options opts) {
  auto child = spawn(opts);
  if (!child) return fail(child.error());
  RunResult result;
  if ((*child)->outputFd() >= 0) result.output = readAll((*child)->outputFd());
  result.status = (*child)->wait();
  return result;
}

Result<RunResult> run(Options opts, std::string_view input) {
  opts.in = Input::Pipe;
  auto child = spawn(opts);
  if (!child) return fail(child.error());
  // A program that quits before it read everything makes the write fail; its status says why.
  // The end of the input is what tells it to finish.
  std::thread writer([c = *child, input] {
    (void)fdio::writeAll(c->inputFd(), input);
    c->closeInput();
  });
  RunResult result;
  if ((*child)->outputFd() >= 0) result.output = readAll((*child)->outputFd());
  writer.join();
  result.status = (*child)->wait();
  return result;
}

Result<RunResult> runTool(const std::vector<std::string>& prefix, const std::vector<std::string>& argv,
                          std::string_view input) {
  Options o;
  o.argv = prefix;
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.env = environWith({"LC_ALL=C"});
  o.out = Output::Pipe;
  return input.empty() ? run(o) : run(o, input);
}

Error toolError(const std::vector<std::string>& argv, const RunResult& r) {
  std::string msg = str::join(argv, " ") + ": " + r.status.text();
  if (std::string out = str::trim(r.output); !out.empty()) msg += ": " + out;
  return Error(msg);
}

Status runStep(const std::vector<std::string>& prefix, const std::vector<std::string>& argv,
               std::string_view input, std::initializer_list<std::string_view> harmless) {
  auto r = runTool(prefix, argv, input);
  if (!r) return fail(wrap(str::join(argv, " "), r.error()));
  if (r->status.ok()) return {};
  for (auto text : harmless)
    if (str::contains(r->output, text)) return {};
  return fail(toolError(argv, *r));
}

}  // namespace proc
