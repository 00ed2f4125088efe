/*
 * Starts the real engine as a child process before a test and ends it afterwards. service_ links
 * the two steps: a skipped or failed start leaves it null, and the teardown then has nothing to
 * stop.
 */
#include "service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "testing.h"

namespace testing_support {

void LiveService::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "the service needs root";
  // Clients of other users must reach the socket's directory.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  socketPath_ = tmp_ / "run/control.sock";
  auto child = proc::spawn({.argv = {engineBinary(), "-daemon", "-control", socketPath_, "-data-dir",
                                     tmp_ / "data", "-control-group", kControlGroup},
                            .env = proc::environWith(env_),
                            .out = proc::Output::Pipe});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  service_ = *child;
  // Polls up to 100 times, 50 ms apart, so about 5 s, because spawn can return before the service
  // has made its socket.
  for (int i = 0; i < 100 && !files::exists(socketPath_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(files::exists(socketPath_));
}

void LiveService::TearDown() {
  if (!service_) return;
  service_->signal(SIGTERM);
  ended_ = service_->waitFor(std::chrono::seconds(20));
  ASSERT_TRUE(ended_.has_value());
}

}  // namespace testing_support
