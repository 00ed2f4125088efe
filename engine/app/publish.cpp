/*
 * Keeps one descriptor and the last published state behind a single lock: publishStatesTo checks
 * and stores the descriptor, and until it has succeeded publish returns without writing.
 */
#include "app/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "base/fdio.h"
#include "base/log.h"

namespace app {
namespace {

std::mutex gMu;
int gFd = -1;
std::optional<conn::State> gLast;

}  // namespace

Status publishStatesTo(const std::string& flagValue) {
  int fd = -1;
  const char* end = flagValue.data() + flagValue.size();
  // from_chars stops at the first character that is no digit, so "3x" parses as 3 and only the
  // comparison of rest with end rejects it.
  auto [rest, ec] = std::from_chars(flagValue.data(), end, fd);
  // 0, 1 and 2 are the standard streams: states written among the log would be log text again.
  if (ec != std::errc() || rest != end || fd < 3) {
    return fail("-state-fd " + flagValue + ": not a descriptor number of 3 or more");
  }
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return fail(Error::fromErrno("-state-fd " + flagValue, errno));
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    return fail(Error::fromErrno("-state-fd " + flagValue, errno));
  std::lock_guard lock(gMu);
  gFd = fd;
  // The new descriptor gets its first state even if an equal one went to the previous descriptor.
  gLast.reset();
  return {};
}

void publish(const conn::State& state) {
  std::lock_guard lock(gMu);
  if (gFd < 0 || gLast == state) return;
  gLast = state;
  if (auto written = fdio::writeAll(gFd, conn::encode(state) + "\n"); !written) {
    logf("[cli] state descriptor: {} (no more states are published)", written.error().message());
    ::close(gFd);
    // The closed number may be reused for another file, so later calls must stop at the check
    // above.
    gFd = -1;
  }
}

}  // namespace app
