/*
 * Keeps one socket connection to the engine service and turns what arrives on it into listener
 * calls. The reader thread waits on the socket and the wake pipe, cuts the bytes into lines, and
 * hands each parsed event to onState, onError, the log or a waiting ListKeys. Start, Stop and
 * ListKeys run on their callers' threads: they note under mu_ what they await, write one request,
 * and leave the answer to the reader, which wakes waiters through changed_. Where both locks are
 * needed, writeMu_ is taken before mu_, and listeners are called after mu_ is released.
 */
#include "servicelink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/guard.h"
#include "base/process.h"
#include "status.h"

namespace servicelink {
namespace {

// The pause between connection attempts in readEvents; the wake pipe cuts it short when the link
// is destroyed.
constexpr auto kRetry = std::chrono::seconds(1);

#if defined(__APPLE__)
constexpr const char* kDefaultSocket = "/var/run/zepra-tunlet.sock";
constexpr const char* kControlGroup = "admin";
#else
constexpr const char* kDefaultSocket = "/run/zepra-tunlet/control.sock";
constexpr const char* kControlGroup = "zepra-tunlet";
#endif

// The service's word for a client outside its group, with what the user can do about it.
std::string explainError(const std::string& error) {
  // Only this exact text is reworded; other errors reach the user as the service sent them.
  if (error != "not permitted") return error;
  return std::string("not permitted: only root and members of the group ") + kControlGroup +
         " may connect or disconnect through the engine service";
}

// Opens a stream connection to the socket at `path`. The descriptor returned is the caller's to
// close; on failure nothing stays open.
Result<int> dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: where sun_path holds 108 bytes, a path of 107 characters
  // passes and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return fail("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto fd = fdio::makeSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(*fd);
    return fail(pathError("connect", path, err));
  }
  return *fd;
}

}  // namespace

std::string socketPath() {
  if (const char* set = std::getenv("ZEPRA_SERVICE_SOCKET")) return set;
  return kDefaultSocket;
}

// Looks at the file only: a socket left behind with nobody listening still counts. stat follows
// links, so a link to a socket counts as well.
bool present(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

ServiceLink::ServiceLink(std::string path, enginelink::Listener listener)
    : path_(std::move(path)), listener_(std::move(listener)), status_(status::Idle) {
  // Connected before the constructor returns, so that a Connect right away finds the service.
  connectOnce();
  // Started only after the first attempt is over, so connectOnce never runs on two threads at
  // once. If that attempt failed, the reader carries on with the retries.
  reader_ = std::thread(&ServiceLink::readLoop, this);
}

// Wakes both kinds of sleeper: changed_ for a Stop or ListKeys in its wait, wake_ for the reader
// in its poll. The socket is closed after the join because the reader uses it until then.
ServiceLink::~ServiceLink() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    changed_.notify_all();
  }
  wake_.notify();
  reader_.join();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

void ServiceLink::log(const std::string& line) const {
  if (listener_.log) listener_.log(line);
}

// Makes one attempt and, when it succeeds, stores the descriptor before subscribing, since send
// takes it from fd_. A failed subscribe goes through lost, which closes the descriptor again so
// that the reader retries.
bool ServiceLink::connectOnce() {
  auto fd = dial(path_);
  if (!fd) {
    bool say = false;
    {
      std::lock_guard lock(mu_);
      // Only the first failure of an outage is logged; a successful connection clears the flag for
      // the next one.
      say = !announcedDown_;
      announcedDown_ = true;
    }
    if (say) log("the engine service does not answer: " + fd.error().message() + "; trying again");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    fd_ = *fd;
    announcedDown_ = false;
  }
  log("using the engine service at " + path_ + ": the tunnel stays up when the panel closes");
  // Its answer is the current state, and every change follows.
  if (auto sent = send(servicewire::request("subscribe")); !sent) {
    lost(sent.error().message());
    return false;
  }
  return true;
}

::Status ServiceLink::send(const std::string& line) {
  // Held for the whole write, so that two requests cannot mix on the wire and lost, which takes it
  // too, cannot close the descriptor halfway through. mu_ is held only to copy fd_, so a slow
  // write does not block the event handlers.
  std::lock_guard write(writeMu_);
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return fail("the engine service at " + path_ + " does not answer");
  return fdio::writeAll(fd, line);
}

void ServiceLink::readLoop() {
  // What the reading throws (a parser's error, out of memory, a listener that throws) ends this
  // connection as a service that went away does, and the link connects again a second later.
  for (;;) {
    // readEvents returns normally only once quit_ is set, so an empty result ends the thread.
    auto thrown = guard::thrownBy([&] { readEvents(); });
    if (!thrown) return;
    failLink(*thrown);
  }
}

void ServiceLink::failLink(const std::string& why) noexcept {
  (void)guard::thrownBy([&] {
    // lost comes first because it closes the socket, which sends the next readEvents into its
    // retry branch. It reports an error only if a connection was up, so the status and last error
    // are set here in either case, with the more exact text.
    const std::string message = "the panel could not follow the engine service: " + why;
    // Each part on its own: a listener that throws again must not keep the rest from happening.
    (void)guard::thrownBy([&] { lost(message); });
    setLastError(message);
    (void)guard::thrownBy([&] { setStatus(std::string(status::Error)); });
    (void)guard::thrownBy([&] {
      if (listener_.running) listener_.running(false);
    });
  });
}

// Each pass reads fd_ and quit_ afresh, so after a loss, a wake or a failed poll it is enough to
// go round again.
void ServiceLink::readEvents() {
  std::vector<char> chunk(16384);
  std::optional<proc::LineReader> reader;
  int readingFd = -1;
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      fd = fd_;
    }
    if (fd < 0) {
      // With no socket to watch, this poll serves as a sleep of 1000 ms that the destructor can
      // interrupt.
      pollfd p{wake_.fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kRetry).count()));
      wake_.drain();
      {
        std::lock_guard lock(mu_);
        if (quit_) return;
      }
      connectOnce();
      continue;
    }
    if (fd != readingFd) {
      // A new connection starts with a new line.
      readingFd = fd;
      reader.emplace([this](std::string_view line, bool overlong) {
        // A line over the reader's limit is dropped here instead of being parsed in part.
        if (!overlong) onLine(line);
      });
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) wake_.drain();
    // A hang-up or socket error also sets revents, so the read below runs and reports it as an end
    // or a failure.
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      lost(n == 0 ? "the service closed the connection" : errnoText(errno));
      continue;
    }
    reader->feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
}

// A line that cannot be parsed costs one log entry; the connection and the events after it go on.
void ServiceLink::onLine(std::string_view line) {
  auto event = servicewire::parseEvent(line);
  if (!event) {
    log("engine service: unreadable event skipped: " + event.error().message());
    return;
  }
  switch (event->kind) {
    case servicewire::EventKind::State:
      onState(*event);
      return;
    case servicewire::EventKind::Log:
      log(event->line);
      return;
    case servicewire::EventKind::Error:
      onError(*event);
      return;
    case servicewire::EventKind::Keys: {
      std::lock_guard lock(mu_);
      // An answer nobody waits for, such as one that comes after ListKeys gave up, is dropped.
      if (!awaitingKeys_) return;
      keysAnswer_ = std::move(event->keys);
      changed_.notify_all();
      return;
    }
  }
}

Result<std::vector<keylist::Key>> ServiceLink::ListKeys() {
  {
    std::lock_guard lock(mu_);
    // Set before the request goes out, because the reader may receive the answer before send
    // returns.
    awaitingKeys_ = true;
    keysAnswer_.reset();
  }
  auto sent = send(servicewire::request("keys"));
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so an answer that is already there is taken at once.
  if (sent) changed_.wait_for(lock, kKeysWait, [&] { return keysAnswer_.has_value() || quit_; });
  awaitingKeys_ = false;
  if (!sent) return fail(sent.error());
  if (!keysAnswer_) return fail("the engine service did not send the key list");
  // The stored answer is itself a Result: a refusal put there by onError reaches the caller as the
  // error.
  auto answer = std::move(*keysAnswer_);
  keysAnswer_.reset();
  return answer;
}

// Say the tunnel is up and Stop has been called: a state that is still active leaves "Stopping"
// showing, and the Idle that follows clears stopping_, shows its own status, reports running as
// false and ends Stop's wait.
void ServiceLink::onState(const servicewire::Event& event) {
  std::optional<status::Change> change = servicewire::statusOf(event);
  const bool nowActive = servicewire::active(event);
  bool keepStopping = false;
  bool runningChanged = false;
  {
    std::lock_guard lock(mu_);
    // The answer to a connect is an active state; an earlier change that was still on its way is
    // not, and leaves a refusal that follows it to be told as the connect's.
    if (awaiting_ == Awaiting::Connect && nowActive) awaiting_ = Awaiting::Nothing;
    if (awaiting_ == Awaiting::Disconnect) awaiting_ = Awaiting::Nothing;
    // The answer to a disconnect is the state right after it, which is still up while the
    // engine takes the tunnel down.
    keepStopping = stopping_ && nowActive;
    if (!nowActive) stopping_ = false;
    // Kept even when it is not shown, so that a refused or timed-out disconnect can go back to it.
    latest_ = change;
    runningChanged = running_ != nowActive;
    running_ = nowActive;
    changed_.notify_all();
  }
  if (!keepStopping) {
    // Stored before the status is reported, so a status listener that asks for LastError gets the
    // matching text.
    if (change->lastError) setLastError(*change->lastError);
    if (listener_.state) listener_.state(event.state);
    setStatus(change->status);
  }
  if (runningChanged && listener_.running) listener_.running(nowActive);
}

// A refusal does not name its request, so awaiting_ decides whose it is. With neither a connect
// nor a disconnect out, and no keys request, it is only logged.
void ServiceLink::onError(const servicewire::Event& event) {
  Awaiting was;
  bool running;
  std::optional<status::Change> latest;
  {
    std::lock_guard lock(mu_);
    // With no connect or disconnect out, a refusal answers the keys request.
    if (awaitingKeys_ && awaiting_ == Awaiting::Nothing) {
      keysAnswer_ = Result<std::vector<keylist::Key>>(std::unexpected(Error(explainError(event.error))));
      changed_.notify_all();
      return;
    }
    was = awaiting_;
    awaiting_ = Awaiting::Nothing;
    // Ends Stop's wait and lets active states show again.
    if (was == Awaiting::Disconnect) stopping_ = false;
    running = running_;
    latest = latest_;
    changed_.notify_all();
  }
  const std::string text = explainError(event.error);
  log("engine service: " + text);
  if (was == Awaiting::Connect) {
    setLastError(text);
    setStatus(std::string(status::Error));
    if (listener_.running) listener_.running(false);
  } else if (was == Awaiting::Disconnect) {
    // The connection goes on: show it as it is again, Disconnect included.
    if (latest) setStatus(latest->status);
    if (listener_.running) listener_.running(running);
  }
}

// Called only by the reader, or by the constructor before the reader exists, so the socket is not
// closed while the reader polls it. Taking writeMu_ first waits for a request still being written.
void ServiceLink::lost(const std::string& why) {
  bool wasRunning;
  {
    std::lock_guard write(writeMu_);
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    wasRunning = running_;
    running_ = false;
    awaiting_ = Awaiting::Nothing;
    stopping_ = false;
    // A state from the old connection must not be shown again after a refusal on the next one.
    latest_.reset();
    changed_.notify_all();
  }
  log("lost the connection to the engine service: " + why + "; trying again");
  if (!wasRunning) return;
  setLastError("the connection to the engine service was lost");
  setStatus(std::string(status::Error));
  if (listener_.running) listener_.running(false);
}

::Status ServiceLink::Start(const std::string& login, const std::string& password, const std::string& key,
                            const std::string& api, bool cacheTunnel, enginelink::Protection protection) {
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail("the engine service at " + path_ + " does not answer");
    // Set before sending, for the answer may overtake the return of send. Success from Start means
    // only that the request was written; onState or onError tells the outcome.
    awaiting_ = Awaiting::Connect;
    stopping_ = false;
  }
  setLastError("");
  setStatus(std::string(status::Starting));
  log("connecting through the engine service");
  auto sent = send(servicewire::connectRequest(login, password, key, api, cacheTunnel, protection));
  if (!sent) {
    std::lock_guard lock(mu_);
    awaiting_ = Awaiting::Nothing;
    return fail(wrap("send the connect request", sent.error()));
  }
  return {};
}

::Status ServiceLink::Stop() {
  {
    // Blocks for up to kStopWait, and the reader has to deliver the events that end the wait, so a
    // listener running on the reader's thread must not call this.
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail("the engine service at " + path_ + " does not answer");
    awaiting_ = Awaiting::Disconnect;
    stopping_ = true;
  }
  setStatus(std::string(status::Stopping));
  log("stopping…");
  if (auto sent = send(servicewire::request("disconnect")); !sent) {
    std::lock_guard lock(mu_);
    awaiting_ = Awaiting::Nothing;
    stopping_ = false;
    return fail(wrap("send the disconnect request", sent.error()));
  }
  std::optional<status::Change> latest;
  {
    std::unique_lock lock(mu_);
    // With nothing up, running_ is already false and the wait ends at once.
    if (changed_.wait_for(lock, kStopWait, [&] { return !running_ || !stopping_ || fd_ < 0 || quit_; }))
      return {};
    // From here on, active states are shown again instead of being held back behind "Stopping".
    stopping_ = false;
    latest = latest_;
  }
  // Still up after all that time: show it as it is, with Disconnect to try again.
  const std::string why =
      "the engine service did not end the connection within " + std::to_string(kStopWait.count()) + " s";
  log(why);
  if (latest) setStatus(latest->status);
  if (listener_.running) listener_.running(true);
  return fail(why);
}

std::string ServiceLink::Status() const {
  std::lock_guard lock(valueMu_);
  return status_;
}

std::string ServiceLink::LastError() const {
  std::lock_guard lock(valueMu_);
  return lastErr_;
}

// The lock is released before the listener runs, so the listener can call Status or LastError
// without a deadlock.
void ServiceLink::setStatus(const std::string& s) {
  {
    std::lock_guard lock(valueMu_);
    status_ = s;
  }
  if (listener_.status) listener_.status(s);
}

// No listener hears of this; the text is fetched through LastError.
void ServiceLink::setLastError(const std::string& e) {
  std::lock_guard lock(valueMu_);
  lastErr_ = e;
}

}  // namespace servicelink
