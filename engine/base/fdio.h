#pragma once
// Descriptors made and written the same way on every platform. Every pipe and socket is closed on
// exec from the start, so that no child inherits what it was not given, and no write raises
// SIGPIPE: a reader that went away is an EPIPE error for the caller to handle, never a signal that
// kills the whole program. Linux has a flag for each of these at the call that makes or writes
// the descriptor. macOS has not, so there the flags are set right after the descriptor is made, and
// proc::spawn closes every descriptor that a child is not explicitly given, which covers the
// moment between the two.
#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace fdio {

// A pipe: fds[0] reads, fds[1] writes. The error reads "pipe: <errno text>".
Status makePipe(int fds[2]);

// socket(2) with the given family, type and protocol.
Result<int> makeSocket(int family, int type, int protocol = 0);

// send(2) on a socket from makeSocket: the byte count, or -1 with errno set.
ssize_t send(int fd, const void* data, size_t size);

// Writes all of `data`, resuming after interruptions and short writes. The one way the engine and
// the panel write a whole buffer. On Linux the calling thread keeps SIGPIPE blocked from then on.
Status writeAll(int fd, std::string_view data);

// A pipe that one thread makes readable to wake another one that polls it: notify() from any
// thread never blocks (a full pipe is readable already), drain() empties it again. Both ends are
// non-blocking and closed on exec.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int fd() const { return read_; }  // -1 when the pipe could not be made
  void notify();
  void drain();

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace fdio
