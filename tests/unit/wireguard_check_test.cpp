/*
 * Checks how the WireGuard tools and the macOS application are found and turned into a backend.
 * The fixture points HOME, PATH and the search paths into a temporary tree, so that what is
 * installed on the machine plays no part. Each test then puts files there and asks lookTool,
 * wireGuardAppPath or CheckInstalled what they find.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/settings.h"
#include "support/testing.h"
#include "wireguard/check.h"

namespace wireguard {
namespace {

using testing_support::ScopedEnv;
using testing_support::writeFile;
using testing_support::writeScript;

class ToolDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"path1", "path2", "brew", "local", "ports", "home/Applications", "Applications"})
      ASSERT_TRUE(files::mkdirAll(tmp / d, 0755));
    env.set("HOME", tmp / "home");
    env.set("PATH", (tmp / "path1") + ":" + (tmp / "path2"));
    paths.fixedDirs = {tmp / "brew", tmp / "local", tmp / "ports"};
    paths.systemApp = tmp / "Applications/WireGuard.app";
  }
  // Members are destroyed in reverse order, so env goes before the directory its variables point
  // into.
  files::TempDir tmp{"wgcheck"};
  ScopedEnv env;
  SearchPaths paths;
};

TEST_F(ToolDiscovery, PathComesFirstThenTheFixedDirectories) {
  writeScript(tmp / "path2/wg-quick", "");
  writeScript(tmp / "brew/wg-quick", "");
  // Both copies are executable; the one in PATH wins, even from its second directory.
  EXPECT_EQ(detail::lookTool("wg-quick", paths), tmp / "path2/wg-quick");

  // Not executable in PATH: skipped there. In the fixed directories the execute bit plays no part,
  // but a directory of that name does not count.
  ASSERT_TRUE(files::removeIfExists(tmp / "path2/wg-quick"));
  writeFile(tmp / "path1/wg-quick", "", 0644);
  ASSERT_TRUE(files::removeIfExists(tmp / "brew/wg-quick"));
  ASSERT_TRUE(files::mkdirAll(tmp / "brew/wg-quick", 0755));
  writeFile(tmp / "local/wg-quick", "", 0644);
  EXPECT_EQ(detail::lookTool("wg-quick", paths), tmp / "local/wg-quick");
  // An empty string is the answer for a tool that was not found.
  EXPECT_EQ(detail::lookTool("wg", paths), "");
}

TEST_F(ToolDiscovery, AMatchInARelativePathDirectoryIsNotTrusted) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((tmp / "path1").c_str()), 0);
  writeScript(tmp / "path1/wg-quick", "");
  writeScript(tmp / "path2/wg-quick", "");
  env.set("PATH", ".:" + (tmp / "path2"));
  std::string viaDot = detail::lookTool("wg-quick", paths);
  // An empty element in PATH means the current directory, so it must be treated like the dot.
  env.set("PATH", ":" + (tmp / "path2"));
  std::string viaEmpty = detail::lookTool("wg-quick", paths);
  // The working directory belongs to the whole process. It is put back before the checks, and
  // before the temporary directory it points into is removed.
  ASSERT_EQ(::chdir(old), 0);
  // The relative hit ends the PATH search; the fixed directories hold nothing, so nothing is found.
  EXPECT_EQ(viaDot, "");
  EXPECT_EQ(viaEmpty, "");
}

TEST_F(ToolDiscovery, ApplicationLocations) {
  EXPECT_EQ(detail::wireGuardAppPath(paths), "");
  ASSERT_TRUE(files::mkdirAll(tmp / "home/Applications/WireGuard.app", 0755));
  EXPECT_EQ(detail::wireGuardAppPath(paths), tmp / "home/Applications/WireGuard.app");
  writeFile(paths.systemApp, "not a bundle");  // a plain file is no application
  EXPECT_EQ(detail::wireGuardAppPath(paths), tmp / "home/Applications/WireGuard.app");
  env.set("HOME", std::nullopt);
  // Without HOME only the system location is left, and the plain file there does not count.
  EXPECT_EQ(detail::wireGuardAppPath(paths), "");
}

TEST_F(ToolDiscovery, BackendAndSummary) {
  struct Case {
    bool wgQuick, wg, app;
    std::string backend, version;
  };
  const std::string q = tmp / "brew/wg-quick", app = tmp / "Applications/WireGuard.app";
  // wg-quick alone decides the backend. Without it the application gives "manual", even though wg
  // is present in that case, and wg never shows up in the version text.
  const std::vector<Case> cases = {
      {true, true, true, "wg-quick", "wg-quick=" + q + "; app=" + app},
      {true, false, false, "wg-quick", "wg-quick=" + q},
      {false, true, true, "manual", "app=" + app + " (manual import)"},
  };
  for (const auto& c : cases) {
    // The cases share one tree, so each clears it first; otherwise the second would still find the
    // first one's application.
    SCOPED_TRACE(c.version);
    (void)files::removeAll(q);
    (void)files::removeAll(tmp / "brew/wg");
    (void)files::removeAll(app);
    if (c.wgQuick) writeScript(q, "");
    if (c.wg) writeScript(tmp / "brew/wg", "");
    if (c.app) {
      ASSERT_TRUE(files::mkdirAll(app, 0755));
    }
    auto tools = CheckInstalled(paths);
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(tools->Backend, c.backend);
    EXPECT_EQ(tools->Version, c.version);
    EXPECT_EQ(tools->WG, c.wg ? tmp / "brew/wg" : "");
  }
}

TEST_F(ToolDiscovery, NothingFoundIsAnErrorWithInstructions) {
  writeScript(tmp / "brew/wg", "");  // wg alone is not enough
  auto tools = CheckInstalled(paths);
  ASSERT_FALSE(tools);
  // osName() picks the advice, so this check holds on either system; the two below pin the texts
  // themselves.
  EXPECT_EQ(tools.error().message(), detail::notFoundAdvice(platform::osName()));
  // The advice names the installer of the system it runs on.
  EXPECT_EQ(detail::notFoundAdvice("darwin"),
            "system WireGuard not found\nFor automatic connect: brew install wireguard-tools\n"
            "Or install WireGuard.app and import the .conf manually (File → Import tunnel(s) from file).");
  EXPECT_EQ(detail::notFoundAdvice("linux"),
            "system WireGuard not found\nFor automatic connect: apt install wireguard-tools (Debian, Ubuntu; "
            "elsewhere the distribution's wireguard-tools package)");
}

}  // namespace
}  // namespace wireguard
