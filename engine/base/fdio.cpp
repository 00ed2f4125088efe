#include "base/fdio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fdio {
namespace {

Error errnoError(std::string_view op, int err) {
  return Error::fromErrno(std::string(op) + ": " + errnoText(err), err);
}

#if defined(__APPLE__)

// Closed on exec, and a write to it that finds no reader fails with EPIPE instead of signalling.
bool seal(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETNOSIGPIPE, 1) == 0;
}

#else

// Linux can only hold SIGPIPE back per thread: while it is blocked the write's signal stays
// pending, and it is taken away again before the old mask returns.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
  }
  ~PipeSignalHeld() {
    sigset_t pending;
    if (!sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec none{};
      while (::sigtimedwait(&pipeOnly_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t old_;
};

#endif

}  // namespace

Status makePipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return fail(errnoError("pipe", errno));
  if (!seal(fds[0]) || !seal(fds[1])) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    fds[0] = fds[1] = -1;
    return fail(errnoError("pipe", err));
  }
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
#endif
  return {};
}

Result<int> makeSocket(int family, int type, int protocol) {
#if defined(__APPLE__)
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return fail(errnoError("socket", errno));
  const int on = 1;
  if (!seal(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("socket", err));
  }
#else
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(errnoError("socket", errno));
#endif
  return fd;
}

ssize_t send(int fd, const void* data, size_t size) {
#if defined(__APPLE__)
  return ::send(fd, data, size, 0);  // the socket carries SO_NOSIGPIPE
#else
  return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

Status writeAll(int fd, std::string_view data) {
#if defined(__APPLE__)
  // Also for a descriptor that did not come from here (the flag is idempotent).
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
#else
  const PipeSignalHeld held;
#endif
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

WakePipe::WakePipe() {
  int fds[2] = {-1, -1};
  if (!makePipe(fds)) return;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  read_ = fds[0];
  write_ = fds[1];
}

WakePipe::~WakePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void WakePipe::notify() {
  if (write_ < 0) return;
  const char one = 1;
  // EAGAIN: the pipe is full, so it is readable already; the reader stays, so no EPIPE either.
  while (::write(write_, &one, 1) < 0 && errno == EINTR) {
  }
}

void WakePipe::drain() {
  char buf[64];
  while (read_ >= 0) {
    ssize_t n = ::read(read_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace fdio
