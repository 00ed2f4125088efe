// The engine compiled into the panel is the engine of this build, and it installs and runs.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "embed.h"
#include "guisupport.h"
#include "runner.h"
#include "support/testing.h"

namespace {

TEST(EmbeddedEngine, IsTheBuiltEngineAndRunsOnceInstalled) {
  guitest::isolateEnvironment(false);
  const std::string built = testing_support::readFile(testing_support::engineBinary());
  ASSERT_FALSE(built.empty());
  ASSERT_EQ(embed::image().size(), built.size());
  EXPECT_TRUE(embed::image() == built);

  auto path = runner::ensureCLIBinary(&embed::image);
  ASSERT_TRUE(path) << path.error().message();
  auto run = proc::run({.argv = {*path, "-version"}, .out = proc::Output::Pipe});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.ok()) << run->output;
  EXPECT_TRUE(str::contains(run->output, "1.0.7")) << run->output;
}

}  // namespace
