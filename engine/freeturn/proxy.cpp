/*
 * Runs the relay client as a child process and works out when a tunnel can be set up through it.
 * Start turns the configuration into an argument vector, spawns the client and leaves two detached
 * threads behind: one reads its output, the other waits for its exit. Both threads and the callers
 * meet in one State, guarded by its mutex and kept alive by shared pointers. The threads record
 * what they see and raise an event counter, which wakes WaitReady for another CheckReady pass.
 * Hooks run, and the child is terminated, with the mutex released, since the other threads need it
 * meanwhile. The destructor returns only after both kinds of thread have ended.
 */
#include "freeturn/proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "base/fdio.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace freeturn {

using namespace std::chrono_literals;

struct Proxy::State {
  mutable std::mutex mu;
  std::shared_ptr<proc::Child> cmd;
  std::shared_ptr<proc::Child> routesCmd;  // kept for the routes helper; nothing starts one yet
  bool running = false;
  std::string listen;
  std::string peer;
  bool dtlsOK = false;
  bool listenOK = false;  // the address was seen held and answering
  std::shared_ptr<const LogHook> onLog;
  std::shared_ptr<const ExitHook> onExit;
  std::string executable;

  // Wakes WaitReady early: bumped on the DTLS line and when the client exits.
  std::condition_variable changed;
  // Compared, not just signalled: WaitReady notes the value before it looks at the state, so a
  // change that lands between the look and the sleep still ends the wait.
  uint64_t events = 0;

  // Pump and watcher threads still alive; the destructor waits for them.
  int tasks = 0;
  std::condition_variable tasksDone;
  // Becomes readable when the proxy is destroyed, so that a pump whose pipe is still held open
  // (by a grandchild that left the group) does not outlive it.
  int closeRead = -1;
  int closeWrite = -1;
};

namespace {

// Matched as a substring of an output line. If the client words this message differently, dtlsOK
// stays false and WaitReady runs into its timeout.
constexpr std::string_view kDTLSLine = "Established DTLS connection";
constexpr int64_t kThreadCap = 32;
constexpr auto kStopGrace = 3s;
constexpr auto kKillWait = 2s;
constexpr auto kPollInterval = 100ms;
// WaitReady looks at the shutdown flag at least this often between passes.
constexpr auto kCancelSlice = 20ms;

// The caller holds st.mu; the counter has no protection of its own.
void bump(Proxy::State& st) {
  ++st.events;
  st.changed.notify_all();
}

// Must be a thread's last use of the proxy's state: once the count reaches zero, the destructor
// goes on to close closeRead.
void taskEnded(Proxy::State& st) {
  std::lock_guard lock(st.mu);
  --st.tasks;
  st.tasksDone.notify_all();
}

void noteLine(Proxy::State& st, std::string_view line) {
  // Every client line passes here; one reused buffer per pump keeps it free of allocations.
  thread_local std::string message;
  message.assign("[freeturn] ").append(line);
  logLine(message);
  std::shared_ptr<const LogHook> hook;
  {
    std::lock_guard lock(st.mu);
    // Only the first match after a Start counts, so a client that repeats the line does not wake
    // waiters again.
    if (!st.dtlsOK && line.find(kDTLSLine) != std::string_view::npos) {
      st.dtlsOK = true;
      bump(st);
    }
    // Copied under the lock and called after it. The hook may therefore call Running() or Client()
    // without a deadlock, and a SetLogHook in the meantime cannot destroy the function while it
    // runs.
    hook = st.onLog;
  }
  if (hook && *hook) (*hook)(std::string(line));
}

// Owns `fd` and closes it on the way out. The loop ends at end of file, on a read or poll error,
// or when the proxy's close pipe reports anything.
void pumpLogs(std::shared_ptr<Proxy::State> st, int fd) {
  // An over-long line is kept to its first part, so that the log still shows what it was about.
  proc::LineReader lines([&st](std::string_view line, bool overlong) {
    noteLine(*st, line);
    if (overlong) {
      logf("[freeturn] output line longer than {} bytes: the rest of it was dropped",
           proc::LineReader::kMaxLine);
    }
  });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // closeRead is read without the lock because it does not change until the destructor has seen
    // every task end. If it is -1, poll skips the entry and leaves its revents at 0.
    pollfd fds[2] = {{fd, POLLIN, 0}, {st->closeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Nothing is ever written to this pipe; closing its other end is the signal and may show up as
    // POLLHUP without POLLIN, hence the test for any event. It comes before the read, so output
    // still waiting at destruction is dropped.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  lines.finish();
  ::close(fd);
  taskEnded(*st);
}

// Holds its own reference to the child, so Stop or a later Start can drop theirs while wait() is
// still blocked here.
void watchExit(std::shared_ptr<Proxy::State> st, std::shared_ptr<proc::Child> child) {
  proc::ExitStatus status = child->wait();
  std::shared_ptr<const ExitHook> onExit;
  if (status.ok()) {
    logf("[freeturn] process exited");
  } else {
    logf("[freeturn] process exited: {}", status.text());
  }
  {
    std::lock_guard lock(st->mu);
    // A later Start may already have replaced this process; its state is not ours to clear.
    if (st->cmd == child) {
      st->running = false;
      st->cmd.reset();
      st->routesCmd.reset();
    }
    bump(*st);
    onExit = st->onExit;
  }
  // The task is counted as ended only after the hook returns, so the destructor also waits for a
  // running hook. For the same reason a hook must not destroy the Proxy: it would wait for itself.
  if (onExit && *onExit) (*onExit)();
  taskEnded(*st);
}

// "host:port" (IPv6 in brackets) resolved for UDP; IPv4 first, like the rest of the engine.
Result<sockaddr_storage> resolveUDP(const std::string& address, socklen_t& len) {
  // The last colon separates the port, so "[::1]:9000" gives "[::1]" and "9000"; the brackets come
  // off below because getaddrinfo takes the bare address.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // Matters only for an empty host: ":9000" passes a null node, and this flag then yields the
  // wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return fail("lookup " + address + ": " + ::gai_strerror(rc));
  // The first result stands unless an IPv4 one turns up, so a name with only IPv6 addresses still
  // resolves.
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage out{};
  // Copied out because the list, and the address inside it, is freed before returning.
  std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
  len = pick->ai_addrlen;
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

std::string TransportOf(const xturn::Config& config) {
  auto transport = str::trim(config.Transport);
  return transport.empty() ? "tcp" : transport;
}

namespace detail {

Result<ClientArgs> clientArgs(xturn::Config config, const std::string& link) {
  xturn::Sync(config);
  ClientArgs args;
  args.listen = str::trim(config.LocalListenAddress);
  if (args.listen.empty()) args.listen = "127.0.0.1:9000";

  auto links = xturn::NormalizedVKCallLinks(config);
  if (links.empty()) return fail("no vk_call_link configured");
  args.linkCount = links.size();
  // A requested link counts only if it equals a normalized one exactly. Otherwise the
  // configuration's own pick is used, and the first link if that pick is empty.
  if (std::find(links.begin(), links.end(), link) != links.end()) {
    args.link = link;
  } else {
    args.link = xturn::PickVKCallLink(config);
    if (args.link.empty()) args.link = links.front();
  }

  if (str::trim(config.Host).empty()) return fail("empty free-turn peer host");
  args.peer = config.Host;

  args.threads = config.Threads;
  // 32 passes without a word; 40 is logged and becomes 32.
  if (args.threads > kThreadCap) {
    logf("[freeturn] threads={} from config exceeds soft cap {}; clamping", args.threads, kThreadCap);
    args.threads = kThreadCap;
  }
  args.obfProfile = str::trim(config.Obf);
  if (args.obfProfile.empty()) args.obfProfile = "none";
  args.transport = TransportOf(config);
  args.obfKey = str::trim(config.ObfKey);
  return args;
}

std::vector<std::string> clientArgv(const std::string& clientPath, const ClientArgs& args,
                                    const std::vector<std::string>& dnsServers) {
  std::vector<std::string> argv = {clientPath,
                                   "-listen",
                                   args.listen,
                                   "-peer",
                                   args.peer,
                                   "-links",
                                   args.link,
                                   "-obf-profile",
                                   args.obfProfile,
                                   "-n",
                                   std::to_string(args.threads),
                                   "-transport",
                                   args.transport,
                                   "-debug"};
  // The key goes on the command line only when a profile will use it; "none" is matched in any
  // letter case.
  if (!args.obfKey.empty() && !str::equalFold(args.obfProfile, "none")) {
    argv.insert(argv.end(), {"-obf-key", args.obfKey});
  }
  if (!dnsServers.empty()) {
    argv.insert(argv.end(), {"-dns-mode", "plain", "-dns-servers", str::join(dnsServers, ",")});
  }
  return argv;
}

// Tests by trying to take the address itself. An address that cannot be resolved, or a socket that
// cannot be made, also counts as held; CheckReady still needs the probe to succeed, and that
// resolves the address again.
bool udpListenBound(const std::string& address) {
  std::string addr = str::trim(address);
  if (addr.empty()) return false;
  socklen_t len = 0;
  auto sa = resolveUDP(addr, len);
  if (!sa) return true;
  auto fd = fdio::makeSocket(sa->ss_family, SOCK_DGRAM);
  if (!fd) return true;
  bool held = ::bind(*fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0;
  ::close(*fd);
  if (held) return true;
  // Give the client a moment to take the address we just let go of.
  std::this_thread::sleep_for(5ms);
  return false;
}

// Success means the local system accepted the datagram. No reply is read, so this says little
// unless the address is also known to be held.
Status probeUDPListen(const std::string& address) {
  std::string addr = str::trim(address);
  socklen_t len = 0;
  auto sa = resolveUDP(addr, len);
  if (!sa) return fail(sa.error());
  auto socket = fdio::makeSocket(sa->ss_family, SOCK_DGRAM);
  if (!socket) {
    return fail(
        Error::fromErrno("dial udp " + addr + ": " + socket.error().message(), socket.error().sysErrno()));
  }
  const int fd = *socket;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("dial udp " + addr + ": " + errnoText(err), err));
  }
  // Half a second, so a send that blocks cannot stall the readiness loop.
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const char zero = 0;
  ssize_t n = fdio::send(fd, &zero, 1);
  int err = errno;
  ::close(fd);
  if (n != 1) return fail(Error::fromErrno("write udp " + addr + ": " + errnoText(err), err));
  return {};
}

}  // namespace detail

// If the pipe cannot be made, both ends stay -1 and the proxy still works, but its pumps then end
// only when the client's output does.
Proxy::Proxy() : st_(std::make_shared<State>()) {
  int fds[2] = {-1, -1};
  if (fdio::makePipe(fds)) {
    st_->closeRead = fds[0];
    st_->closeWrite = fds[1];
  }
}

// The order matters: stop the client, drop the hooks, close the write end to release the pumps,
// wait, and only then close the read end they poll. The wait lets go of the mutex, which the
// threads need to report their end.
Proxy::~Proxy() {
  Stop();
  std::unique_lock lock(st_->mu);
  st_->onLog.reset();
  st_->onExit.reset();
  if (st_->closeWrite >= 0) {
    ::close(st_->closeWrite);  // end of file on closeRead: every pump returns
    st_->closeWrite = -1;
  }
  st_->tasksDone.wait(lock, [&] { return st_->tasks == 0; });
  if (st_->closeRead >= 0) ::close(st_->closeRead);
  st_->closeRead = -1;
}

std::unique_ptr<Proxy> NewProxy() {
  return std::make_unique<Proxy>();
}

void Proxy::SetLogHook(LogHook hook) {
  std::lock_guard lock(st_->mu);
  st_->onLog = std::make_shared<const LogHook>(std::move(hook));
}

void Proxy::SetExitHook(ExitHook hook) {
  std::lock_guard lock(st_->mu);
  st_->onExit = std::make_shared<const ExitHook>(std::move(hook));
}

Status Proxy::Start(const std::string& clientPath, xturn::Config config,
                    const std::vector<std::string>& dnsServers, const std::string& link) {
  {
    std::lock_guard lock(st_->mu);
    // Reported as success, with the new arguments not even looked at; changed settings need a Stop
    // first.
    if (st_->running) return {};
  }
  auto args = detail::clientArgs(std::move(config), link);
  if (!args) return fail(args.error());
  logf("[freeturn] starting: -listen {} -peer {} -n {} -links 1-of-{} dns={}", args->listen, args->peer,
       args->threads, args->linkCount, str::listText(dnsServers));

  proc::Options opts;
  opts.argv = detail::clientArgv(clientPath, *args, dnsServers);
  opts.cwd = files::dirName(clientPath);
  opts.newProcessGroup = true;
  opts.in = proc::Input::Null;
  opts.out = proc::Output::Pipe;
  auto child = proc::spawn(opts);
  if (!child) {
    // A pipe that could not be made is reported as it is; a program that would not run, wrapped.
    if (str::startsWith(child.error().message(), "pipe: ")) return fail(child.error());
    return fail(wrap("start free-turn", child.error()));
  }
  std::shared_ptr<proc::Child> process = *child;
  // From here the descriptor belongs to this function, which hands it to the pump to close.
  int outFd = process->takeOutput();
  {
    std::lock_guard lock(st_->mu);
    // Recorded before the threads exist. With a client that exits at once, the watcher would
    // otherwise find another process here, clear nothing, and `running` would then be set for a
    // dead one.
    st_->cmd = process;
    st_->routesCmd.reset();
    st_->running = true;
    st_->listen = args->listen;
    st_->peer = args->peer;
    st_->dtlsOK = false;
    st_->listenOK = false;
    st_->executable = clientPath;
    // One for the pump and one for the watcher, counted up front so that the destructor cannot see
    // zero while they are starting.
    st_->tasks += 2;
  }
  std::thread(pumpLogs, st_, outFd).detach();
  std::thread(watchExit, st_, process).detach();
  return {};
}

Result<bool> Proxy::CheckReady() {
  std::string listen;
  bool running = false;
  bool dtlsOK = false;
  bool listenOK = false;
  {
    // One consistent snapshot, since the probes below run unlocked. A DTLS line that arrives
    // during them counts on the next look, which WaitReady then makes without sleeping.
    std::lock_guard lock(st_->mu);
    listen = st_->listen;
    running = st_->running;
    dtlsOK = st_->dtlsOK;
    listenOK = st_->listenOK;
  }
  // An exited client is an error only while nothing holds its address. Before the first Start the
  // address is empty, which counts as not held, so that is an error too.
  if (!running && !detail::udpListenBound(listen)) return fail("free-turn exited before tunnel was ready");
  // Probed on every look, not only until it first answers.
  if (!listen.empty() && detail::udpListenBound(listen) && detail::probeUDPListen(listen)) {
    // Still the value from the snapshot, so the line is logged on the first success only. Once
    // set, the flag survives a later failed probe until the next Start.
    if (!listenOK) logf("[freeturn] listen ready: {} (waiting for DTLS…)", listen);
    listenOK = true;
    std::lock_guard lock(st_->mu);
    st_->listenOK = true;
  }
  if (!listenOK || !dtlsOK) return false;
  logf("[freeturn] DTLS ready — WireGuard can connect");
  return true;
}

Error Proxy::NotReadyError() const {
  std::lock_guard lock(st_->mu);
  if (st_->listenOK) return Error("timeout waiting for free-turn DTLS (listen ok, TURN not established yet)");
  return Error("timeout waiting for free-turn listen " + st_->listen);
}

Status Proxy::WaitReady(std::chrono::milliseconds timeout) {
  if (timeout <= 0ms) timeout = 90s;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;
  // A wait that goes on says so every few seconds, so a silent client does not look like a hang.
  constexpr auto kReportEvery = 5s;
  auto reported = 0s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // Rounds down to a multiple of 5 s: at 12 s waited, 12 / 5 * 5 gives 10, which is reported if
    // the last report was 5. A slow pass may skip a step but never repeats one.
    if (waited / kReportEvery * kReportEvery > reported) {
      reported = waited / kReportEvery * kReportEvery;
      logf("[cli] waiting for the relay client: {} s of {}", reported.count(),
           std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
    uint64_t seen = 0;
    {
      std::lock_guard lock(st_->mu);
      // Must be read before CheckReady; read afterwards, an event during the check would go
      // unnoticed until the next pass.
      seen = st_->events;
    }
    auto ready = CheckReady();
    if (!ready) return fail(ready.error());
    if (*ready) return {};
    // Sleep until the next pass, but wake at once for the DTLS line or the client's exit.
    const auto next = std::min(std::chrono::steady_clock::now() + kPollInterval, deadline);
    std::unique_lock lock(st_->mu);
    // Sleeps in slices of at most 20 ms because a shutdown request does not signal `changed`. The
    // loop also absorbs spurious wakeups.
    while (st_->events == seen && !cancel::requested()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next) break;
      st_->changed.wait_until(lock, std::min(next, now + kCancelSlice));
    }
    lock.unlock();
    if (cancel::requested()) return fail(cancel::error("shutdown requested while waiting for free-turn"));
  }
  return fail(NotReadyError());
}

bool Proxy::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

void Proxy::Stop() {
  std::shared_ptr<proc::Child> cmd;
  {
    std::lock_guard lock(st_->mu);
    // Only the pointer is taken under the lock. terminate can last for seconds, and the pump and
    // the watcher need the mutex during that time.
    cmd = st_->cmd;
  }
  // What the client started lives in its group and goes with it.
  if (cmd) (void)cmd->terminate({.first = SIGTERM, .grace = kStopGrace, .killWait = kKillWait});
  std::lock_guard lock(st_->mu);
  st_->running = false;
  st_->cmd.reset();
  st_->routesCmd.reset();
  // Wakes a WaitReady on another thread, whose next look then finds the client no longer running.
  bump(*st_);
}

std::optional<Proxy::ClientProcess> Proxy::Client() const {
  // One lock for both values, so the pid and the path come from the same Start.
  std::lock_guard lock(st_->mu);
  if (!st_->cmd || !st_->running) return std::nullopt;
  return ClientProcess{st_->cmd->pid(), st_->executable};
}

}  // namespace freeturn
