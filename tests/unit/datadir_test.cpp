#include "datadir/datadir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "support/testing.h"

namespace datadir::detail {
namespace {

using testing_support::ScopedEnv;

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ZEPRA_TUNLET_DATA_DIR", std::nullopt);
    env.set("ZEPRA_DATA_DIR", std::nullopt);
    env.set("HOME", tmp / "home");
    testing_support::writeFile(tmp / "file", "x");
  }
  std::string unusableOpt() const { return tmp / "file/opt"; }  // below a regular file: never creatable

  files::TempDir tmp{"datadir"};
  ScopedEnv env;
};

TEST_F(DataDir, PrecedenceOfFlagVariablesOptAndHome) {
  struct Case {
    std::string flag, first, second;
    bool optUsable;
    std::string want;  // relative to tmp
  };
  const std::vector<Case> cases = {
      {"flagdir", "first", "second", true, "flagdir"},
      {"  ", "first", "second", true, "first"},
      {"", " \t ", "second", true, "second"},
      {"", "", "", true, "opt"},
      {"", "", "", false, "home/.local/share/zepra-tunlet-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto abs = [&](const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos ? s : tmp / s; };
    env.set("ZEPRA_TUNLET_DATA_DIR", abs(c.first));
    env.set("ZEPRA_DATA_DIR", abs(c.second));
    auto dir = resolveWith(abs(c.flag), c.optUsable ? tmp / "opt" : unusableOpt());
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp / c.want);
    EXPECT_TRUE(files::isDir(*dir));
  }
}

TEST_F(DataDir, RelativeFlagIsCleanedAndCreatedBelowTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto dir = resolveWith("rel//./data/../state/", unusableOpt());
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "rel/state");
  EXPECT_TRUE(files::isDir(tmp / "rel/state"));
}

TEST_F(DataDir, OptIsProbedWithAWriteTestThatIsRemoved) {
  auto dir = tryOpt(tmp / "opt/zepra");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "opt/zepra");
  EXPECT_FALSE(files::exists(tmp / "opt/zepra/.write-test"));
  EXPECT_EQ(testing_support::fileMode(tmp / "opt/zepra"), 0755);
}

TEST_F(DataDir, Failures) {
  auto bad = resolveWith(tmp / "file/data", unusableOpt());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "create data dir " + (tmp / "file/data") + ": mkdir " + (tmp / "file") + ": not a directory");

  env.set("HOME", "");
  auto noHome = resolveWith("", unusableOpt());
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().message(), "data dir: $HOME is not defined");
}

}  // namespace
}  // namespace datadir::detail
