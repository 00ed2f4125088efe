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

#ifdef ZT_EMBEDDED_ENGINE
// The panel carries the stripped engine; its symbols stay beside it, found through its debug link.
TEST(EmbeddedEngine, IsStrippedWithItsSymbolsKeptApart) {
  const std::string image(embed::image());
  EXPECT_EQ(image.find(".symtab"), std::string::npos) << "the embedded engine still has its symbol table";
  EXPECT_NE(image.find("zepra-tunlet.debug"), std::string::npos) << "no debug link to the symbols";
  const std::string symbols = testing_support::readFile(std::string(ZT_EMBEDDED_ENGINE) + ".debug");
  EXPECT_NE(symbols.find(".symtab"), std::string::npos) << "the symbol file holds no symbols";
  EXPECT_LT(image.size() * 2, testing_support::readFile(testing_support::engineBinary()).size())
      << "stripping should at least halve the engine";
}
#endif

TEST(EmbeddedEngine, IsTheBuiltEngineAndRunsOnceInstalled) {
  guitest::isolateEnvironment(false);
#ifdef ZT_EMBEDDED_ENGINE
  const std::string built = testing_support::readFile(ZT_EMBEDDED_ENGINE);
#else
  const std::string built = testing_support::readFile(testing_support::engineBinary());
#endif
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

TEST(EmbeddedEngine, TakesTheRunnersCommandLineAndPasswordOnStandardInput) {
  guitest::isolateEnvironment(false);
  guitest::Recorder rec;
  runner::Runner r(rec.statusFn(), rec.logFn(), rec.exitFn(), &embed::image);
  const std::string password = "Emb3dded-secret";
  // Nothing listens on port 1: the run ends early, but only after the command line was taken.
  ASSERT_TRUE(r.Start("bob", password, "k1", "http://127.0.0.1:1", false));
  ASSERT_TRUE(rec.waitExits(1, std::chrono::seconds(60)));
  std::string all;
  for (const auto& line : rec.lines()) all += line + "\n";
  EXPECT_NE(r.LastError(), "exit status 2") << "the engine refused its command line:\n" << all;
  EXPECT_FALSE(str::contains(all, "Usage")) << all;
  // Signing in with a password is what the engine does once it has read one.
  EXPECT_TRUE(str::contains(all, "[cli] logging in to http://127.0.0.1:1")) << all;
  EXPECT_FALSE(str::contains(all, password)) << all;
}

}  // namespace
