#include "daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/fdio.h"
#include "base/files.h"
#include "base/log.h"
#include "base/peercred.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "base/trust.h"
#include "daemon/protocol.h"
#include "daemon/resume.h"
#include "keycache/keycache.h"
#include "runstate/runstate.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// A client that stops reading is dropped once this much waits for it: it never holds up a run, and
// the service never holds much memory for it.
constexpr size_t kMaxQueued = 256 * 1024;
// A log event carries at most this much of a line. The panel shows lines, not files, and one long
// line must not fill every subscriber's queue at once.
constexpr size_t kMaxEventLine = 16 * 1024;
// Room for users outside the control group: each may hold a few connections, and all of them
// together a bounded number, so that they cannot run the service out of descriptors. Root and the
// control group are never refused for lack of room.
constexpr size_t kMaxPerUser = 8;
constexpr size_t kMaxOutsiders = 128;
// A client that is being closed gets this long to take its last event.
constexpr auto kCloseGrace = std::chrono::seconds(10);
constexpr int kTickMs = 200;

// The tools a run starts are found here and nowhere a user could add to.
#if defined(__APPLE__)
constexpr const char* kRunPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";
#else
constexpr const char* kRunPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
#endif

// The descriptor number a connection's run publishes its states on (-state-fd).
constexpr int kRunStateFdNumber = 3;
constexpr const char* kRunStateFd = "3";

// The interface a run's configuration names: "/…/xturn0.conf" → "xturn0".
std::string tunnelName(const std::string& conf) {
  std::string name = conf.substr(conf.find_last_of('/') + 1);
  if (name.ends_with(".conf")) name.resize(name.size() - 5);
  return name;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(Error::fromErrno("fcntl: " + errnoText(errno), errno));
  }
  return {};
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// True when a service answers on `path` right now.
bool someoneListens(const sockaddr_un& addr) {
  auto fd = fdio::makeSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return false;
  bool answered = ::connect(*fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(*fd);
  return answered;
}

// The socket's own directory must be root's alone; above it, the usual rule for root's files.
// `line` cut to kMaxEventLine bytes (at the start of a character) with a note of what was cut.
std::string forEvent(std::string_view line) {
  if (line.size() <= kMaxEventLine) return std::string(line);
  size_t cut = kMaxEventLine;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + " … (" + std::to_string(line.size() - cut) + " bytes cut)";
}

Status checkSocketDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(pathError("stat", dir, errno));
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(dir + " must belong to root and be writable by nobody else");
  }
  return trust::rootOnly(dir);
}

struct Client {
  int fd = -1;
  uid_t uid = 0;
  bool mayControl = false;
  bool subscribed = false;
  bool closing = false;       // close once the queue is written, or at closeBy
  bool midLine = false;       // the last write ended inside an event
  Clock::time_point heard;    // accepted, or the last whole request
  Clock::time_point drained;  // the last moment its queue was empty or moved
  Clock::time_point closeBy;
  std::string in;
  std::string out;
  ~Client() { closeFd(fd); }
};

struct Run {
  std::shared_ptr<proc::Child> child;  // none for a run taken over from an earlier service
  std::string dataDir;
  pid_t adoptedPid = 0;  // a run an earlier service started, still going: no child of ours
  procinfo::Identity adoptedAs;
  int outFd = -1;
  int stateFd = -1;       // the run's state descriptor, read end; -1 for a -cleanup
  std::string stateLine;  // a state line begun in an earlier read
  bool cleanupOnly = false;
  bool stopping = false;  // SIGTERM sent: the user (or the service's own end) asked for it
  bool killed = false;
  Clock::time_point killAt;
  std::optional<proc::LineReader> lines;
  // The run's fatal error: published once the run has exited, so that "failed" means its
  // teardown is over and nothing of it is left in place.
  std::optional<conn::Failed> failure;
};

// A connection asked for while an earlier run is being undone, and whose it is.
struct Pending {
  ConnectRequest request;
  uid_t uid = 0;
};

class Server {
 public:
  Server(const Config& config, int listenFd) : config_(config), listenFd_(listenFd) {}

  int serve() {
    adoptLiveRun();
    queueRecovery();
    if (!run_) startNextCleanup();
    if (!run_ || run_->cleanupOnly) resumeAtStart();
    while (!(shuttingDown_ && !run_)) {
      if (cancel::requested() && !shuttingDown_) beginShutdown();
      pollOnce();
      watchAdopted();
      checkStopDeadline();
    }
    clients_.clear();
    return 0;
  }

 private:
  // --- requests --------------------------------------------------------------------------------

  void handleLine(Client& client, std::string_view line) {
    auto request = ParseRequest(line);
    if (!request) {
      queue(client, RenderError(request.error().message()));
      return;
    }
    switch (request->type) {
      case RequestType::Status:
        queue(client, RenderState(state_));
        return;
      case RequestType::Subscribe:
        client.subscribed = true;
        queue(client, RenderState(state_));
        return;
      case RequestType::Connect:
        if (!client.mayControl) return queue(client, RenderError("not permitted"));
        if (auto started = startConnection(request->connect, client.uid); !started) {
          return queue(client, RenderError(started.error().message()));
        }
        remember(request->connect, client.uid);
        queue(client, RenderState(state_));
        return;
      case RequestType::Disconnect:
        if (!client.mayControl) return queue(client, RenderError("not permitted"));
        disconnect();
        queue(client, RenderState(state_));
        return;
      case RequestType::Keys:
        // The account's key names are for those who may connect with them, as the log is.
        if (!client.mayControl) return queue(client, RenderError("not permitted"));
        queue(client, RenderKeys(keycache::SavedKeysJson(config_.dataDir, "")));
        return;
    }
  }

  Status startConnection(const ConnectRequest& request, uid_t uid) {
    if (shuttingDown_) return fail("the service is stopping");
    if (run_ && run_->cleanupOnly) {
      // The connection starts as soon as what an earlier run left behind is undone.
      if (pending_) return fail("a connection is already waiting to start");
      pending_ = Pending{request, uid};
      setState(conn::Connecting{conn::Phase::Preparing});
      return {};
    }
    if (run_) return fail("a connection is already running");
    auto dataDir = userDataDir(uid);
    if (!dataDir) return fail(dataDir.error());
    std::vector<std::string> argv = {config_.engine, "-service-run", "-password-stdin", "-state-fd",
                                     kRunStateFd,    "-data-dir",    *dataDir};
    argv.insert(argv.end(), config_.runFlags.begin(), config_.runFlags.end());
    if (!request.login.empty()) argv.insert(argv.end(), {"-login", request.login});
    if (!request.key.empty()) argv.insert(argv.end(), {"-key", request.key});
    if (!request.api.empty()) argv.insert(argv.end(), {"-api", request.api});
    if (request.cacheTunnel) argv.push_back("-cache-tunnel");
    if (request.keepIPv6) argv.push_back("-keep-ipv6");
    if (request.strict) argv.push_back("-strict");
    if (request.lanDNS) argv.push_back("-lan-dns");
    if (auto started = startRun(std::move(argv), *dataDir, false); !started) return started;
    // The password goes through the pipe and nowhere else; a pipe holds far more than one line,
    // and a run that died at once is told apart by its exit.
    if (auto sent = fdio::writeAll(run_->child->inputFd(), request.password + "\n"); !sent) {
      logf("[service] could not hand the password to the run: {}", sent.error().message());
    }
    run_->child->closeInput();
    setState(conn::Connecting{conn::Phase::Preparing});
    return {};
  }

  // --- connections brought back --------------------------------------------------------------

  // What a user asked for, without the password, so that it can come back if the service stops
  // under it. A file that cannot be written costs that, not the connection.
  void remember(const ConnectRequest& request, uid_t uid) {
    auto dir = userDataDir(uid);
    if (!dir) return;
    if (auto saved = SaveResume(*dir, Resume{.request = request, .wanted = true, .boot = boot_}); !saved)
      logf("[service] the connection will not come back after a restart: {}", saved.error().message());
  }

  void forget(const std::string& runDir) {
    if (auto gone = files::removeIfExists(files::join(runDir, kResumeFile)); !gone)
      logf("[service] {}", gone.error().message());
  }
  void forget(uid_t uid) { forget(files::join(files::join(config_.dataDir, "users"), std::to_string(uid))); }

  // At the start: the connection a user left up when the service last stopped comes back, from
  // the caches, once what the earlier run left is undone. Only one connection runs at a time; a
  // wish that is not taken up now is dropped, so that it never comes back later by surprise.
  void resumeAtStart() {
    bool resumed = false;
    for (const auto& dir : runDirs()) {
      if (dir == config_.dataDir) continue;
      auto wish = LoadResume(dir);
      if (!wish) continue;
      const std::string name = files::baseName(dir);
      uid_t uid = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), uid).ec != std::errc()) continue;
      if (resumed || !ShouldResume(*wish, boot_)) {
        forget(dir);
        continue;
      }
      logf("[service] bringing back the connection of uid {} from the caches", uid);
      if (auto started = startConnection(ResumeRequest(*wish), uid); !started) {
        logf("[service] could not bring it back: {}", started.error().message());
        forget(dir);
        setState(conn::Failed{.cause = started.error().why().value_or(conn::Cause::Other),
                              .error = started.error().message()});
        continue;
      }
      resumed = true;
      remember(wish->request, uid);
    }
  }

  // Each user's runs keep their session, their keys and their caches apart from everyone else's:
  // a member never rides on, or reads, the sign-in of another. The uid is the kernel's word.
  Result<std::string> userDataDir(uid_t uid) const {
    const std::string users = files::join(config_.dataDir, "users");
    const std::string dir = files::join(users, std::to_string(uid));
    for (const auto& d : {users, dir}) {
      if (auto made = files::mkdirAll(d, 0700); !made) return fail(wrap("data directory", made.error()));
    }
    return dir;
  }

  // Where runs keep their state: the data directory itself (the runs of earlier versions) and
  // every user's directory.
  std::vector<std::string> runDirs() const {
    std::vector<std::string> dirs = {config_.dataDir};
    const std::string users = files::join(config_.dataDir, "users");
    if (auto names = files::listDir(users)) {
      for (const auto& name : *names) {
        if (name.find_first_not_of("0123456789") == std::string::npos)
          dirs.push_back(files::join(users, name));
      }
    }
    return dirs;
  }

  // What runs killed with an earlier service may have left: the data directory itself and every
  // user's directory that holds a record. A run taken over is undone once it has ended.
  void queueRecovery() {
    for (const auto& dir : runDirs()) {
      if (run_ && run_->dataDir == dir) continue;
      if (dir == config_.dataDir || files::exists(runstate::Path(dir))) cleanups_.push_back(dir);
    }
  }

  // A run that outlived the service that started it (killed on its own, or crashed) goes on, and
  // its user must still be able to end it: this service takes it over. It is found by the lock on
  // its data directory, and only this very executable is taken for a run of ours.
  void adoptLiveRun() {
    for (const auto& dir : runDirs()) {
      auto pid = runstate::LockHolder(dir);
      if (!pid) continue;
      auto who = procinfo::identify(*pid);
      if (!who || !procinfo::runsProgram(*pid, who->startTime, config_.engine)) {
        logf("[service] {} is held by pid {}, which does not run {}: left alone", dir, *pid, config_.engine);
        continue;
      }
      run_.emplace();
      run_->dataDir = dir;
      run_->adoptedPid = *pid;
      run_->adoptedAs = *who;
      logf("[service] took over the running engine (pid {}) of {}", *pid, dir);
      watchAdopted();
      return;
    }
  }

  // A run taken over speaks to nobody any more: its record tells how far it is, and its end is
  // seen by its process going away.
  void watchAdopted() {
    if (!run_ || run_->adoptedPid == 0) return;
    if (!procinfo::isSameProcess(run_->adoptedPid, run_->adoptedAs)) {
      finishRun();
      return;
    }
    if (run_->stopping) return;
    auto record = runstate::Load(run_->dataDir);
    const bool up = record && *record && (*record)->tunnel;
    // Its details are not ours to learn: it publishes them to nobody any more.
    setState(up ? conn::State{conn::Connected{.tunnel = tunnelName((*record)->tunnel->conf)}}
                : conn::State{conn::Connecting{conn::Phase::Preparing}});
  }

  // Starts the next -cleanup that waits; false when none does (or none could start).
  bool startNextCleanup() {
    while (!cleanups_.empty()) {
      const std::string dir = std::move(cleanups_.front());
      cleanups_.pop_front();
      std::vector<std::string> argv = {config_.engine, "-service-run", "-cleanup", "-data-dir", dir};
      if (auto started = startRun(std::move(argv), dir, true); started)
        return true;
      else
        logf("[service] recovery of {}: {}", dir, started.error().message());
    }
    return false;
  }

  Status startRun(std::vector<std::string> argv, const std::string& dataDir, bool cleanupOnly) {
    // A connection's states come on a pipe of their own: nothing the run logs can pass for one.
    int states[2] = {-1, -1};
    if (!cleanupOnly) {
      if (auto made = fdio::makePipe(states); !made) return fail(wrap("start the engine", made.error()));
    }
    std::optional<proc::PassedFd> pass;
    if (!cleanupOnly) pass = proc::PassedFd{states[1], kRunStateFdNumber};
    auto child = proc::spawn(proc::Options{.argv = std::move(argv),
                                           .env = proc::environWith({kRunPath}),
                                           .newProcessGroup = true,
                                           .in = cleanupOnly ? proc::Input::Null : proc::Input::Pipe,
                                           .out = proc::Output::Pipe,
                                           .pass = pass});
    closeFd(states[1]);
    if (!child) {
      closeFd(states[0]);
      return fail(wrap("start the engine", child.error()));
    }
    run_.emplace();
    run_->stateFd = states[0];
    if (run_->stateFd >= 0) {
      if (auto nb = setNonBlocking(run_->stateFd); !nb) logf("[service] {}", nb.error().message());
    }
    run_->child = *child;
    run_->dataDir = dataDir;
    run_->outFd = (*child)->takeOutput();
    run_->cleanupOnly = cleanupOnly;
    // A line longer than the reader holds is kept to its first part, as the panel keeps it.
    run_->lines.emplace([this](std::string_view line, bool overlong) {
      onRunLine(overlong ? std::string(line) + " … (the rest of this line was dropped)" : std::string(line));
    });
    if (auto nb = setNonBlocking(run_->outFd); !nb) logf("[service] {}", nb.error().message());
    return {};
  }

  void disconnect() {
    if (pending_) forget(pending_->uid);
    if (run_ && !run_->cleanupOnly) forget(run_->dataDir);
    if (!run_) {
      // Nothing runs; a failure that was shown is acknowledged.
      setState(conn::Idle{});
      return;
    }
    if (!run_->cleanupOnly) stopRun();
    if (pending_) {
      pending_.reset();
      setState(conn::Idle{});
    }
  }

  void stopRun() {
    if (!run_ || run_->stopping) return;
    run_->stopping = true;
    run_->killAt = Clock::now() + config_.stopGrace;
    if (run_->adoptedPid != 0) {
      (void)proc::signalIfSame(run_->adoptedPid, run_->adoptedAs, SIGTERM, false);
    } else {
      run_->child->signal(SIGTERM);
    }
  }

  void beginShutdown() {
    shuttingDown_ = true;
    logf("[service] stopping");
    closeFd(listenFd_);
    if (run_ && !run_->cleanupOnly) stopRun();
    pending_.reset();
  }

  // A run that ignored SIGTERM for the whole grace is killed with everything in its group; the
  // -cleanup that follows its end undoes what it left.
  void checkStopDeadline() {
    if (!run_ || !run_->stopping || run_->killed || Clock::now() < run_->killAt) return;
    logf("[service] the engine did not stop within {} s; killing it", config_.stopGrace.count() / 1000);
    run_->killed = true;
    if (run_->adoptedPid != 0) {
      (void)proc::signalIfSame(run_->adoptedPid, run_->adoptedAs, SIGKILL, true);
    } else {
      run_->child->signalGroup(SIGKILL);
    }
  }

  // --- the run's output ------------------------------------------------------------------------

  // One read at a time: between two, the clients are served, so that what a chatty run says is
  // passed on as it comes instead of piling up in front of them.
  void readRun() {
    char buf[16384];
    ssize_t n;
    do {
      n = ::read(run_->outFd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      run_->lines->feed(std::string_view(buf, static_cast<size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end of the output: the run has ended (or is about to).
    run_->lines->finish();
    finishRun();
  }

  void onRunLine(const std::string& line) {
    // The service's own log carries the run's as the terminal would have shown it: the lines
    // bear their own time already. A log that went away loses them, nothing else.
    (void)fdio::writeAll(STDOUT_FILENO, line + "\n");
    std::string event = RenderLog(forEvent(line));
    for (auto& c : clients_) {
      if (c->subscribed && c->mayControl) queue(*c, event);
    }
  }

  // One read of the state pipe, its whole lines taken; false when nothing more is there now (or
  // ever: the pipe is then closed).
  bool readStates() {
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(run_->stateFd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      closeFd(run_->stateFd);
      return false;
    }
    run_->stateLine.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = run_->stateLine.find('\n')) != std::string::npos) {
      std::string line = run_->stateLine.substr(0, nl);
      run_->stateLine.erase(0, nl + 1);
      onRunState(line);
    }
    // No state is this long: the rest of such a line is dropped with it.
    if (run_->stateLine.size() > kMaxLine) run_->stateLine.clear();
    return true;
  }

  // A state that does not decode is refused, never guessed at: the last good one stays.
  void onRunState(std::string_view line) {
    auto state = conn::decode(line);
    if (!state) {
      logf("[service] the run sent an unreadable state: {}", state.error().message());
      return;
    }
    if (auto* failed = std::get_if<conn::Failed>(&*state)) {
      run_->failure = *failed;
      return;
    }
    setState(*state);
  }

  void finishRun() {
    closeFd(run_->outFd);
    const bool adopted = run_->adoptedPid != 0;
    // How a run taken over ended is not ours to learn; its -cleanup below tells what it left.
    const proc::ExitStatus status = adopted ? proc::ExitStatus{.code = 0} : run_->child->wait();
    // What the run published before it ended is still in the pipe: taken before the end is told.
    while (run_->stateFd >= 0 && readStates()) {
    }
    closeFd(run_->stateFd);
    const bool cleanupOnly = run_->cleanupOnly;
    const bool stopped = run_->stopping;
    const bool killed = run_->killed;
    const std::string dataDir = run_->dataDir;
    std::optional<conn::Failed> failure = std::move(run_->failure);
    run_.reset();
    // A connection that ended by itself is not brought back; one the service's own end stopped is.
    if (!cleanupOnly && !shuttingDown_) forget(dataDir);
    if (cleanupOnly) {
      if (!status.ok()) logf("[service] recovery ended with {}", status.text());
    } else if (failure) {
      setState(*failure);
    } else if (stopped || status.ok()) {
      setState(conn::Idle{});
    } else if (!std::holds_alternative<conn::Failed>(state_)) {
      setState(conn::Failed{.error = "the engine ended with " + status.text()});
    }
    if (killed || adopted) cleanups_.push_back(dataDir);
    if (startNextCleanup() || !pending_) return;
    Pending next = std::move(*pending_);
    pending_.reset();
    if (auto started = startConnection(next.request, next.uid); !started) {
      forget(next.uid);
      setState(conn::Failed{.cause = started.error().why().value_or(conn::Cause::Other),
                            .error = started.error().message()});
    }
  }

  // --- clients ---------------------------------------------------------------------------------

  void setState(const conn::State& next) {
    if (next == state_) return;
    state_ = next;
    std::string event = RenderState(state_);
    for (auto& c : clients_) {
      if (c->subscribed) queue(*c, event);
    }
  }

  void queue(Client& client, std::string_view event) {
    if (client.closing) return;
    if (client.out.empty()) client.drained = Clock::now();
    client.out += event;
    // Straight on to the socket while it has room; only what does not fit waits here.
    (void)writeClient(client);
    if (client.out.size() > kMaxQueued) {
      // What waits is dropped with the client, but for the rest of an event it has half of; the
      // reason comes in its place.
      client.out.erase(client.midLine ? client.out.find('\n') + 1 : 0);
      logf("[service] dropped a client of uid {}: it did not take its events", client.uid);
      close(client, RenderError("dropped: more than " + std::to_string(kMaxQueued / 1024) +
                                " KiB of events waited for this client"));
    }
  }

  // Ends a client once what it was sent is written, or at the latest after kCloseGrace.
  void close(Client& client, std::string_view lastWords = {}) {
    if (client.closing) return;
    client.out += lastWords;
    client.closing = true;
    client.closeBy = Clock::now() + kCloseGrace;
  }

  // Why a user outside the control group gets no connection now; empty when there is room.
  std::string noRoomFor(uid_t uid) const {
    size_t outsiders = 0;
    size_t theirs = 0;
    for (const auto& c : clients_) {
      if (c->mayControl) continue;
      ++outsiders;
      if (c->uid == uid) ++theirs;
    }
    if (theirs >= kMaxPerUser) {
      return "too many connections from uid " + std::to_string(uid) + " (at most " +
             std::to_string(kMaxPerUser) + ")";
    }
    if (outsiders >= kMaxOutsiders) {
      return "too many connections from users outside the control group (at most " +
             std::to_string(kMaxOutsiders) + ")";
    }
    return {};
  }

  // Every waiting connection is taken at once, so that a crowd of others never keeps root or a
  // member of the group waiting behind them in the kernel's queue.
  void acceptAll() {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      admit(fd);
    }
  }

  void admit(int fd) {
    auto client = std::make_unique<Client>();
    client->fd = fd;
    if (!setNonBlocking(fd)) return;
    // The credentials decide first: a refusal for lack of room is for outsiders only.
    auto cred = peercred::ofPeer(fd);
    if (!cred) {
      logf("[service] refused a client: {}", cred.error().message());
      return;
    }
    client->uid = cred->uid;
    client->mayControl = cred->uid == 0 || cred->inGroup(config_.controlGroup);
    if (!client->mayControl) {
      if (std::string why = noRoomFor(cred->uid); !why.empty()) {
        // A fresh socket has room for one line; a refused client learns why, or nothing.
        const std::string event = RenderError(why);
        (void)fdio::send(fd, event.data(), event.size());
        return;
      }
    }
    client->heard = client->drained = Clock::now();
    clients_.push_back(std::move(client));
  }

  // Users outside the group may not hold a connection without using it: one that sent no request
  // for the idle time-out is closed, unless it follows the events and takes them as they come.
  void expireIdle() {
    const auto now = Clock::now();
    for (auto& c : clients_) {
      if (c->closing || c->mayControl || now - c->heard < config_.idleTimeout) continue;
      const bool reading = c->subscribed && (c->out.empty() || now - c->drained < config_.idleTimeout);
      if (reading) continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config_.idleTimeout).count();
      close(*c, RenderError("closed: no request for " + std::to_string(seconds) + " s"));
    }
  }

  // False when the client is done with.
  bool readClient(Client& client) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(client.fd, buf, sizeof buf);
      if (n == 0) return false;  // gone; a half line is dropped with it
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      client.in.append(buf, static_cast<size_t>(n));
      size_t nl;
      while (!client.closing && (nl = client.in.find('\n')) != std::string::npos) {
        std::string line = client.in.substr(0, nl);
        client.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        client.heard = Clock::now();
        handleLine(client, line);
      }
      if (client.in.size() > kMaxLine) {
        // The rest of such a line cannot be told from the next request: this client is done.
        client.in.clear();
        close(client, RenderError("request longer than " + std::to_string(kMaxLine) + " bytes"));
      }
      if (client.closing) return true;
    }
  }

  bool writeClient(Client& client) {
    while (!client.out.empty()) {
      ssize_t n = fdio::send(client.fd, client.out.data(), client.out.size());
      if (n == 0) return true;
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      client.midLine = client.out[static_cast<size_t>(n) - 1] != '\n';
      client.out.erase(0, static_cast<size_t>(n));
      client.drained = Clock::now();
    }
    return !client.closing;
  }

  void pollOnce() {
    std::vector<pollfd> fds;
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const size_t runIndex = fds.size();
    if (run_ && run_->outFd >= 0) fds.push_back({run_->outFd, POLLIN, 0});
    const size_t stateIndex = fds.size();
    if (run_ && run_->stateFd >= 0) fds.push_back({run_->stateFd, POLLIN, 0});
    const size_t firstClient = fds.size();
    for (auto& c : clients_) {
      short events = c->closing ? 0 : POLLIN;
      if (!c->out.empty() || c->closing) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), kTickMs);
    // A request may send events to every client, so none leaves the list before all are served.
    const size_t polled = fds.size() - firstClient;
    std::vector<bool> done(clients_.size(), false);
    if (ready > 0) {
      if (listenFd_ >= 0 && fds[0].revents & POLLIN) acceptAll();
      // The states first: a run that ended has published its last one before its output ends.
      if (stateIndex < firstClient && fds[stateIndex].revents && run_ && run_->stateFd >= 0) readStates();
      if (runIndex < stateIndex && fds[runIndex].revents && run_) readRun();
      for (size_t i = 0; i < polled; ++i) {
        Client& c = *clients_[i];
        short revents = fds[firstClient + i].revents;
        bool keep = true;
        if (revents & (POLLIN | POLLHUP | POLLERR)) keep = readClient(c);
        if (keep && (!c.out.empty() || c.closing)) keep = writeClient(c);
        done[i] = !keep;
      }
    }
    expireIdle();
    const auto now = Clock::now();
    size_t i = 0;
    std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) {
      const bool polledOne = i < polled;
      const bool gone = polledOne && done[i];
      ++i;
      return gone || (c->closing && now >= c->closeBy);
    });
  }

  const Config& config_;
  int listenFd_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::optional<Run> run_;
  std::deque<std::string> cleanups_;  // data directories whose earlier run is yet to be undone
  std::optional<Pending> pending_;    // asked for while the recovery runs
  conn::State state_;
  bool shuttingDown_ = false;
  const std::string boot_ = CurrentBoot();
};

}  // namespace

std::string DefaultSocketPath() {
#if defined(__APPLE__)
  return "/var/run/zepra-tunlet.sock";
#else
  return "/run/zepra-tunlet/control.sock";
#endif
}

std::string DefaultDataDir() {
#if defined(__APPLE__)
  return "/Library/Application Support/zepra-tunlet";
#else
  return "/var/lib/zepra-tunlet";
#endif
}

Result<int> Listen(const std::string& socketPath) {
  auto addr = socketAddress(socketPath);
  if (!addr) return fail(addr.error());
  const std::string dir = files::dirName(socketPath);
  if (auto made = files::mkdirAll(dir, 0755); !made) return fail(made.error());
  if (auto safe = checkSocketDir(dir); !safe) return fail(wrap("control socket", safe.error()));
  if (someoneListens(*addr)) return fail("another service is listening on " + socketPath);
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
    return fail(pathError("remove", socketPath, errno));

  auto fd = fdio::makeSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  auto failWith = [&](std::string op) {
    int err = errno;
    ::close(*fd);
    return fail(pathError(op, socketPath, err));
  };
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return failWith("bind");
  if (::chmod(socketPath.c_str(), 0666) != 0) return failWith("chmod");
  if (::listen(*fd, SOMAXCONN) != 0) return failWith("listen");
  if (auto nb = setNonBlocking(*fd); !nb) {
    ::close(*fd);
    return fail(nb.error());
  }
  return *fd;
}

int Serve(const Config& config, int listenFd) {
  logf("[service] listening on {}", config.socketPath);
  Server server(config, listenFd);
  int status = server.serve();
  ::unlink(config.socketPath.c_str());
  logf("[service] stopped");
  return status;
}

}  // namespace service
