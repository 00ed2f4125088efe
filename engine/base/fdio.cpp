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

// Linux can only hold SIGPIPE back per thread. A thread keeps it blocked from its first write here
// on: blocking and unblocking around every write cost more than the write itself on the engine's
// log. A write that fails with EPIPE takes the signal it raised away again, so none is left
// pending. Children never inherit the mask: proc::spawn gives each an empty one.
void holdPipeSignal() {
  thread_local bool held = false;
  if (held) return;
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  held = pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr) == 0;
}

void dropRaisedPipeSignal() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  const timespec none{};
  while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
  }
}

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
  holdPipeSignal();
#endif
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
#if !defined(__APPLE__)
      if (err == EPIPE) dropRaisedPipeSignal();
#endif
      return fail(errnoError("write", err));
    }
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
