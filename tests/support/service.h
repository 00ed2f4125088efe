#pragma once
// The real service for a test: the built engine with -daemon, as root, on a control socket in a
// temporary folder of its own (reachable by users the test makes), with a control group that no
// real user is in. Started before each test and ended with SIGTERM after it; skipped unless the
// test runs as root, which the service needs.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace testing_support {

class LiveService : public ::testing::Test {
 protected:
  static constexpr const char* kControlGroup = "64210";

  void SetUp() override;
  // Asserts that the service ended within 20 s of SIGTERM; its exit status is left in ended_.
  void TearDown() override;

  files::TempDir tmp_{"service"};
  std::vector<std::string> env_;  // on top of the test's own environment; set it before SetUp
  std::string socketPath_;
  std::shared_ptr<proc::Child> service_;
  std::optional<proc::ExitStatus> ended_;
};

}  // namespace testing_support
