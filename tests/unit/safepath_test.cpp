// The PATH of a run that the service starts: only directories that root alone can change, so that
// no program that a child starts by name can be planted.
#include "base/safepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "runstate/runstate.h"
#include "support/testing.h"

namespace safepath {
namespace {

using testing_support::readFile;
using testing_support::writeFile;
using testing_support::writeScript;

TEST(SafePath, KeepsOnlyTheDirectoriesThatPassInTheirOrder) {
  // The judge passes whatever starts with /root-only.
  auto judge = [](const std::string& dir) -> Status {
    if (dir.starts_with("/root-only")) return {};
    return fail(dir + " is writable by users other than root");
  };
  struct Case {
    std::string name, path, kept;
    std::vector<LeftOut> leftOut;
  };
  const Case cases[] = {
      {"all pass", "/root-only/a:/root-only/b", "/root-only/a:/root-only/b", {}},
      {"one in the middle fails",
       "/root-only/a:/home/u/bin:/root-only/b",
       "/root-only/a:/root-only/b",
       {{"/home/u/bin", "/home/u/bin is writable by users other than root"}}},
      {"the working directory, however it is spelt",
       ":/root-only/a::.:bin:/root-only/b:",
       "/root-only/a:/root-only/b",
       {{"", "not a path from \"/\""},
        {"", "not a path from \"/\""},
        {".", "not a path from \"/\""},
        {"bin", "not a path from \"/\""},
        {"", "not a path from \"/\""}}},
      {"a repeat is dropped, the first place kept",
       "/root-only/b:/root-only/a:/root-only/b",
       "/root-only/b:/root-only/a",
       {}},
      {"nothing passes", "/tmp/x", "", {{"/tmp/x", "/tmp/x is writable by users other than root"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose(c.path, judge);
    EXPECT_EQ(choice.path, c.kept);
    EXPECT_EQ(choice.leftOut, c.leftOut);
  }
}

// A run for the service takes down a leftover tunnel with wg-quick, which starts sysctl by name;
// a sysctl planted in a directory that anyone may write to, first on PATH, never runs.
TEST(SafePath, AProgramPlantedOnAnUnsafePathEntryNeverRuns) {
  files::TempDir tmp("safepath");
  const std::string marker = tmp / "planted-ran";
  ASSERT_TRUE(files::mkdirAll(tmp / "open", 0777));
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  writeScript(tmp / "open/sysctl", "touch '" + marker + "'");
  ASSERT_TRUE(files::mkdirAll(tmp / "bin", 0755));
  ASSERT_TRUE(files::mkdirAll(tmp / "data/run", 0755));
  // wg and wg-quick of a tunnel that is still up, in a directory only root can change; wg-quick
  // does what the real one does on its way: it runs sysctl by name.
  writeScript(tmp / "bin/wg",
              "case \"$*\" in\n"
              "  'show interfaces') echo xturn0 ;;\n"
              "  'show xturn0 private-key') echo OURKEY= ;;\n"
              "  *) exit 9 ;;\n"
              "esac\n");
  writeScript(tmp / "bin/wg-quick", "sysctl -q net.ipv4.conf.all.src_valid_mark=1\necho \"$1\" > '" +
                                        (tmp / "wg-quick-ran") + "'\n");
  writeScript(tmp / "bin/ip", "exit 0");
  writeFile(tmp / "data/run/xturn0.conf", "[Interface]\nPrivateKey = OURKEY=\n[Peer]\n", 0600);
  runstate::Record r;
  r.enginePid = 999999;
  r.tunnel = runstate::Tunnel{tmp / "data/run/xturn0.conf", tmp / "bin/wg-quick"};
  ASSERT_TRUE(runstate::Save(tmp / "data", r));

  auto run = testing_support::runEngine({"-service-run", "-cleanup", "-data-dir", tmp / "data"},
                                        {"PATH=" + (tmp / "open") + ":" + (tmp / "bin") + ":/usr/bin:/bin"});
  EXPECT_EQ(readFile(tmp / "wg-quick-ran"), "down\n") << run.out << run.err;
  EXPECT_FALSE(files::exists(marker)) << "the planted sysctl ran";
  EXPECT_NE(run.out.find("[cli] PATH: left out \"" + (tmp / "open") + "\": " + (tmp / "open") +
                         " is writable by users other than root"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace safepath
