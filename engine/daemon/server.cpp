#include "daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/fdio.h"
#include "base/files.h"
#include "base/log.h"
#include "base/peercred.h"
#include "base/process.h"
#include "base/trust.h"
#include "daemon/protocol.h"
#include "keycache/keycache.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// A subscriber that stops reading is dropped once this much waits for it.
constexpr size_t kMaxQueued = 1024 * 1024;
constexpr size_t kMaxClients = 64;
constexpr int kTickMs = 200;

// The tools a run starts are found here and nowhere a user could add to.
#if defined(__APPLE__)
constexpr const char* kRunPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";
#else
constexpr const char* kRunPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
#endif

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
  bool mayControl = false;
  bool subscribed = false;
  bool closing = false;  // close once the queue is written
  std::string in;
  std::string out;
  ~Client() { closeFd(fd); }
};

struct Run {
  std::shared_ptr<proc::Child> child;
  int outFd = -1;
  bool cleanupOnly = false;
  bool stopping = false;  // SIGTERM sent: the user (or the service's own end) asked for it
  bool killed = false;
  Clock::time_point killAt;
  std::string partial;
  // The run's fatal error: published once the run has exited, so that "failed" means its
  // teardown is over and nothing of it is left in place.
  std::optional<StateEvent> failure;
};

class Server {
 public:
  Server(const Config& config, int listenFd) : config_(config), listenFd_(listenFd) {}

  int serve() {
    startCleanup();
    while (!(shuttingDown_ && !run_)) {
      if (cancel::requested() && !shuttingDown_) beginShutdown();
      pollOnce();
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
        if (auto started = startConnection(request->connect); !started) {
          return queue(client, RenderError(started.error().message()));
        }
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

  Status startConnection(const ConnectRequest& request) {
    if (shuttingDown_) return fail("the service is stopping");
    if (run_ && run_->cleanupOnly) {
      // The connection starts as soon as what an earlier run left behind is undone.
      if (pending_) return fail("a connection is already waiting to start");
      pending_ = request;
      setState(StateEvent{.state = State::Connecting, .phase = "undoing an earlier run"});
      return {};
    }
    if (run_) return fail("a connection is already running");
    std::vector<std::string> argv = {config_.engine, "-service-run", "-password-stdin", "-data-dir",
                                     config_.dataDir};
    argv.insert(argv.end(), config_.runFlags.begin(), config_.runFlags.end());
    if (!request.login.empty()) argv.insert(argv.end(), {"-login", request.login});
    if (!request.key.empty()) argv.insert(argv.end(), {"-key", request.key});
    if (!request.api.empty()) argv.insert(argv.end(), {"-api", request.api});
    if (request.cacheTunnel) argv.push_back("-cache-tunnel");
    if (request.keepIPv6) argv.push_back("-keep-ipv6");
    if (request.strict) argv.push_back("-strict");
    if (auto started = startRun(std::move(argv), false); !started) return started;
    // The password goes through the pipe and nowhere else; a pipe holds far more than one line,
    // and a run that died at once is told apart by its exit.
    if (auto sent = fdio::writeAll(run_->child->inputFd(), request.password + "\n"); !sent) {
      logf("[service] could not hand the password to the run: {}", sent.error().message());
    }
    run_->child->closeInput();
    setState(StateEvent{.state = State::Connecting, .phase = "starting"});
    return {};
  }

  void startCleanup() {
    std::vector<std::string> argv = {config_.engine, "-service-run", "-cleanup", "-data-dir",
                                     config_.dataDir};
    if (auto started = startRun(std::move(argv), true); !started) {
      logf("[service] recovery: {}", started.error().message());
    }
  }

  Status startRun(std::vector<std::string> argv, bool cleanupOnly) {
    auto child = proc::spawn(proc::Options{.argv = std::move(argv),
                                           .env = proc::environWith({kRunPath}),
                                           .newProcessGroup = true,
                                           .in = cleanupOnly ? proc::Input::Null : proc::Input::Pipe,
                                           .out = proc::Output::Pipe});
    if (!child) return fail(wrap("start the engine", child.error()));
    run_.emplace();
    run_->child = *child;
    run_->outFd = (*child)->takeOutput();
    run_->cleanupOnly = cleanupOnly;
    if (auto nb = setNonBlocking(run_->outFd); !nb) logf("[service] {}", nb.error().message());
    return {};
  }

  void disconnect() {
    if (!run_) {
      // Nothing runs; a failure that was shown is acknowledged.
      setState(StateEvent{});
      return;
    }
    if (!run_->cleanupOnly) stopRun();
    if (pending_) {
      pending_.reset();
      setState(StateEvent{});
    }
  }

  void stopRun() {
    if (!run_ || run_->stopping) return;
    run_->stopping = true;
    run_->killAt = Clock::now() + config_.stopGrace;
    run_->child->signal(SIGTERM);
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
    run_->child->signalGroup(SIGKILL);
  }

  // --- the run's output ------------------------------------------------------------------------

  void readRun() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(run_->outFd, buf, sizeof buf);
      if (n > 0) {
        run_->partial.append(buf, static_cast<size_t>(n));
        takeRunLines();
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // end of the output: the run has ended (or is about to)
    }
    if (!run_->partial.empty()) {
      run_->partial += "\n";
      takeRunLines();
    }
    finishRun();
  }

  void takeRunLines() {
    size_t nl;
    while ((nl = run_->partial.find('\n')) != std::string::npos) {
      std::string line = run_->partial.substr(0, nl);
      run_->partial.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onRunLine(line);
    }
  }

  void onRunLine(const std::string& line) {
    // The service's own log carries the run's as the terminal would have shown it: the lines
    // bear their own time already. A log that went away loses them, nothing else.
    (void)fdio::writeAll(STDOUT_FILENO, line + "\n");
    std::string event = RenderLog(line);
    for (auto& c : clients_) {
      if (c->subscribed && c->mayControl) queue(*c, event);
    }
    if (run_->cleanupOnly) return;
    auto next = StateFromLine(line, state_);
    if (!next) return;
    if (next->state == State::Failed) {
      run_->failure = std::move(next);
      return;
    }
    setState(*next);
  }

  void finishRun() {
    closeFd(run_->outFd);
    const proc::ExitStatus status = run_->child->wait();
    const bool cleanupOnly = run_->cleanupOnly;
    const bool stopped = run_->stopping;
    const bool killed = run_->killed;
    std::optional<StateEvent> failure = std::move(run_->failure);
    run_.reset();
    if (cleanupOnly) {
      if (!status.ok()) logf("[service] recovery ended with {}", status.text());
    } else if (failure) {
      setState(*failure);
    } else if (stopped || status.ok()) {
      setState(StateEvent{});
    } else if (state_.state != State::Failed) {
      setState(StateEvent{.state = State::Failed, .error = "the engine ended with " + status.text()});
    }
    if (killed) {
      startCleanup();
    } else if (cleanupOnly && pending_) {
      ConnectRequest request = std::move(*pending_);
      pending_.reset();
      if (auto started = startConnection(request); !started) {
        setState(StateEvent{.state = State::Failed, .error = started.error().message()});
      }
    }
  }

  // --- clients ---------------------------------------------------------------------------------

  void setState(const StateEvent& next) {
    if (next == state_) return;
    state_ = next;
    std::string event = RenderState(state_);
    for (auto& c : clients_) {
      if (c->subscribed) queue(*c, event);
    }
  }

  void queue(Client& client, std::string_view event) {
    if (client.closing && client.out.empty()) return;
    client.out += event;
    if (client.out.size() > kMaxQueued) {
      client.out.clear();
      client.closing = true;
    }
  }

  void accept() {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    auto client = std::make_unique<Client>();
    client->fd = fd;
    if (!setNonBlocking(fd) || clients_.size() >= kMaxClients) return;
    auto cred = peercred::ofPeer(fd);
    if (!cred) {
      logf("[service] refused a client: {}", cred.error().message());
      return;
    }
    client->mayControl = cred->uid == 0 || cred->inGroup(config_.controlGroup);
    clients_.push_back(std::move(client));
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
        handleLine(client, line);
      }
      if (client.in.size() > kMaxLine) {
        // The rest of such a line cannot be told from the next request: this client is done.
        queue(client, RenderError("request longer than " + std::to_string(kMaxLine) + " bytes"));
        client.in.clear();
        client.closing = true;
      }
      if (client.closing) return true;
    }
  }

  bool writeClient(Client& client) {
    while (!client.out.empty()) {
      ssize_t n = fdio::send(client.fd, client.out.data(), client.out.size());
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      client.out.erase(0, static_cast<size_t>(n));
    }
    return !client.closing;
  }

  void pollOnce() {
    std::vector<pollfd> fds;
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const size_t runIndex = fds.size();
    if (run_ && run_->outFd >= 0) fds.push_back({run_->outFd, POLLIN, 0});
    const size_t firstClient = fds.size();
    for (auto& c : clients_) {
      short events = c->closing ? 0 : POLLIN;
      if (!c->out.empty() || c->closing) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), kTickMs) <= 0) return;

    if (listenFd_ >= 0 && fds[0].revents & POLLIN) accept();
    if (runIndex < firstClient && fds[runIndex].revents) readRun();
    // A request may send events to every client, so none leaves the list before all are served.
    const size_t polled = fds.size() - firstClient;
    std::vector<bool> done(clients_.size(), false);
    for (size_t i = 0; i < polled; ++i) {
      Client& c = *clients_[i];
      short revents = fds[firstClient + i].revents;
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) keep = readClient(c);
      if (keep && (!c.out.empty() || c.closing)) keep = writeClient(c);
      done[i] = !keep;
    }
    size_t i = 0;
    std::erase_if(clients_, [&](const std::unique_ptr<Client>&) { return done[i++]; });
  }

  const Config& config_;
  int listenFd_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::optional<Run> run_;
  std::optional<ConnectRequest> pending_;  // asked for while the recovery runs
  StateEvent state_;
  bool shuttingDown_ = false;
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
  if (::listen(*fd, 16) != 0) return failWith("listen");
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
