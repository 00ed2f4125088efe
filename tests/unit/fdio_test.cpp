// Pipes and sockets from base/fdio: closed on exec, and a vanished reader is an error, not a
// signal. The tests run with SIGPIPE at its default action, so a write that raised it would end
// the whole test program.
#include "base/fdio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"

namespace {

using namespace std::chrono_literals;

class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_{};
};

bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// The descriptors among `fds` that a child process finds open.
std::vector<std::string> openInChild(const std::vector<int>& fds) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "for fd in \"$@\"; do if ( : >&\"$fd\" ) 2>/dev/null; then echo \"$fd\"; fi; done",
      "sh"};
  for (int fd : fds) argv.push_back(std::to_string(fd));
  auto run = proc::run({.argv = argv, .out = proc::Output::Pipe});
  EXPECT_TRUE(run && run->status.ok());
  std::vector<std::string> open;
  if (!run) return open;
  for (auto& line : str::split(run->output, "\n")) {
    if (!line.empty()) open.push_back(line);
  }
  return open;
}

TEST(Fdio, WakePipeNeverBlocksTheNotifierAndDrainsToQuiet) {
  fdio::WakePipe wake;
  ASSERT_GE(wake.fd(), 0);
  auto readable = [&] {
    pollfd p{wake.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  // Far more notifications than a pipe holds: the notifier must return every time.
  for (int i = 0; i < 200'000; ++i) wake.notify();
  EXPECT_TRUE(readable());
  wake.drain();
  EXPECT_FALSE(readable());
  // A notification from another thread wakes a poller that is already waiting.
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.notify();
  });
  pollfd p{wake.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  notifier.join();
  EXPECT_TRUE((::fcntl(wake.fd(), F_GETFD) & FD_CLOEXEC) != 0);
}

TEST(Fdio, PipesAndSocketsNeverReachAChild) {
  int pipeFds[2];
  ASSERT_TRUE(fdio::makePipe(pipeFds));
  auto udp = fdio::makeSocket(AF_INET, SOCK_DGRAM);
  auto tcp = fdio::makeSocket(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(udp && tcp);
  // The control: a plain duplicate is inherited, so the child's probe does see open descriptors.
  int inherited = ::dup(pipeFds[1]);
  ASSERT_GE(inherited, 0);

  EXPECT_EQ(openInChild({pipeFds[0], pipeFds[1], *udp, *tcp, inherited}),
            std::vector<std::string>{std::to_string(inherited)});
  for (int fd : {pipeFds[0], pipeFds[1], *udp, *tcp, inherited}) ::close(fd);
}

TEST(Fdio, WriteToAPipeWithoutReaderIsAnError) {
  const DefaultSigpipe guard;
  int fds[2];
  ASSERT_TRUE(fdio::makePipe(fds));

  // A payload larger than the pipe's buffer arrives whole, in order.
  std::string payload;
  for (int i = 0; payload.size() < 512 * 1024; ++i) payload += std::to_string(i) + "\n";
  std::thread reader([&] { EXPECT_EQ(proc::readAll(fds[0]), payload); });
  ASSERT_TRUE(fdio::writeAll(fds[1], payload));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(fdio::makePipe(fds));
  ::close(fds[0]);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = fdio::writeAll(fds[1], "secret\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sysErrno(), EPIPE);
    EXPECT_EQ(written.error().message(), "write: broken pipe");
    EXPECT_FALSE(sigpipePending());
  }
  ::close(fds[1]);
}

TEST(Fdio, SendOnAConnectionThePeerClosedIsAnError) {
  const DefaultSigpipe guard;
  auto listener = fdio::makeSocket(AF_INET, SOCK_STREAM);
  auto client = fdio::makeSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(listener && client);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(*listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(*listener, 1), 0);
  ASSERT_EQ(::getsockname(*listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(*client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::close(::accept(*listener, nullptr, nullptr));

  // The first send after the close is still accepted, the peer's reset fails the next one, and
  // from then on the connection is a broken pipe: the send that would raise SIGPIPE.
  int err = 0;
  for (int attempt = 0; attempt < 200 && err != EPIPE; ++attempt) {
    err = fdio::send(*client, "x", 1) < 0 ? errno : 0;
    if (err == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(err, EPIPE) << errnoText(err);
  EXPECT_FALSE(sigpipePending());
  ::close(*client);
  ::close(*listener);
}

}  // namespace
