/*
 * Checks how the data directory is chosen, created and vetted, mostly by calling the resolving
 * functions directly with a stand-alone path in place of the default opt directory, and at the end
 * by running the engine binary. A fixture gives each test its own temporary tree and clears the
 * variables that would otherwise leak in from the caller's environment. Error messages are
 * compared in full, so rewording one breaks these tests. The ownership cases need root, because
 * they hand directories to another uid and expect the checks made for effective uid 0.
 */
#include "datadir/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/testing.h"

namespace datadir::detail {
namespace {

using testing_support::ScopedEnv;

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ZEPRA_TUNLET_DATA_DIR", std::nullopt);
    env.set("ZEPRA_DATA_DIR", std::nullopt);
    // The home directory is named but not created, so a test can tell from its existence whether
    // the fallback to it was taken.
    env.set("HOME", tmp / "home");
    testing_support::writeFile(tmp / "file", "x");
  }
  // Permission bits would not stop root, but a regular file in the place of a parent makes mkdir
  // fail with ENOTDIR for every user.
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
  // Each row takes away one more source, so the next in line has to win: flag, first variable,
  // second variable, opt, home. Spaces and tabs alone count as not given.
  const std::vector<Case> cases = {
      {"flagdir", "first", "second", true, "flagdir"},
      {"  ", "first", "second", true, "first"},
      {"", " \t ", "second", true, "second"},
      {"", "", "", true, "opt"},
      {"", "", "", false, "home/.local/share/zepra-tunlet-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A blank value is passed on as it is. Joined to tmp, the two spaces of the second row would
    // become a real path and the flag would win.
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
  // Empty and "." parts drop out, "data/.." cancels itself and the trailing slash goes, which
  // leaves rel/state. The result stays relative, so the directory is looked for below tmp once the
  // working directory is back.
  auto dir = resolveWith("rel//./data/../state/", unusableOpt());
  // The working directory belongs to the whole process, so it is restored before the result is
  // asserted. A failed assertion returns at once and would leave later tests inside a temporary
  // directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "rel/state");
  EXPECT_TRUE(files::isDir(tmp / "rel/state"));
}

TEST_F(DataDir, OptIsProbedWithAWriteTestThatIsRemoved) {
  auto dir = tryOpt(tmp / "opt/zepra");
  // The result has two layers: the call must succeed, and it must also hold a path. That is why
  // the path is read with two dereferences.
  ASSERT_TRUE(dir && *dir);
  EXPECT_EQ(**dir, tmp / "opt/zepra");
  EXPECT_FALSE(files::exists(tmp / "opt")) << "claiming it creates nothing";

  // With the directory present the probe can really write, so this half checks that its file is
  // gone afterwards and that the mode is unchanged.
  ASSERT_TRUE(files::mkdirAll(tmp / "opt/zepra", 0755));
  dir = tryOpt(tmp / "opt/zepra");
  ASSERT_TRUE(dir && *dir);
  EXPECT_FALSE(files::exists(tmp / "opt/zepra/.write-test"));
  EXPECT_EQ(testing_support::fileMode(tmp / "opt/zepra"), 0755);
}

// Locating the directory decides everything Resolve decides, with the same errors, and creates
// nothing; Create then makes it.
TEST_F(DataDir, LocateDecidesWithoutCreatingAndCreateMakesIt) {
  struct Case {
    const char* name;
    std::string flag;  // relative to tmp; "" for the default
    std::string want;  // relative to tmp, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"flag", "a/b/c", "a/b/c", true},
      {"default", "", "opt/zepra", true},
      {"below a file", "file/data", "create data dir {data}: mkdir {file}: not a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty flag has to stay empty to select the default; joined to tmp it would name a
    // directory.
    const std::string flag = c.flag.empty() ? "" : tmp / c.flag;
    auto dir = locateWith(flag, tmp / "opt/zepra");
    if (!c.ok) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(),
                "create data dir " + (tmp / "file/data") + ": mkdir " + (tmp / "file") + ": not a directory");
      // Resolving the same flag must fail with the same text, so a caller that only locates can
      // report the error early.
      auto created = resolveWith(flag, tmp / "opt/zepra");
      ASSERT_FALSE(created);
      EXPECT_EQ(dir.error().message(), created.error().message());
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp / c.want);
    // The topmost part is checked, "a" for "a/b/c", so that a parent made on the way is noticed
    // too. Removing it later gives the next case an untouched tree.
    const std::string top = tmp / str::split(c.want, "/").front();
    EXPECT_FALSE(files::exists(top)) << "locating created something";
    auto created = Create(*dir);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(*created, *dir);
    EXPECT_EQ(testing_support::fileMode(*created), 0755);
    ASSERT_TRUE(files::removeAll(top));
  }
}

TEST_F(DataDir, Failures) {
  // HOME is still usable at this point, so the error also shows that a flag that cannot be created
  // is not replaced by the home directory.
  auto bad = resolveWith(tmp / "file/data", unusableOpt());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "create data dir " + (tmp / "file/data") + ": mkdir " + (tmp / "file") + ": not a directory");

  // Home is the last source in line, and an empty HOME counts as undefined, so nothing is left to
  // choose from.
  env.set("HOME", "");
  auto noHome = resolveWith("", unusableOpt());
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().message(), "data dir: $HOME is not defined");
}

// A uid that no account on the test machine has: "another user".
constexpr uid_t kStranger = 61234;
const std::string kRootHint =
    " (the engine runs as root and only uses a directory that root alone can change)";

// The unit tests run as root, so every directory they resolve is checked the way root's are.
TEST_F(DataDir, AsRootOnlyADirectoryRootAloneCanChangeIsUsed) {
  // Handing a directory to another uid needs root, and the refusals below are those made for root,
  // so the test fails early instead of reporting misleading mismatches.
  ASSERT_EQ(::geteuid(), 0u) << "these cases need root";
  // An ASSERT inside a lambda returns from the lambda only. A failed set-up step marks the test as
  // failed, but the case still runs on.
  auto chmodTo = [](const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
  // lchown changes a symbolic link itself and not its target, which the case of a link owned by
  // another user depends on.
  auto chownTo = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kStranger, kStranger), 0) << p; };
  auto mkdir = [](const std::string& p) { ASSERT_TRUE(files::mkdirAll(p, 0755)) << p; };
  auto symlink = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> setUp;  // base: a fresh root-owned 0755 directory
    std::string dataDir;                                 // relative to base
    std::string problem;                                 // relative paths within, or "" when accepted
  };
  // Braces mark the path that the message must name, which may be a parent, a link's target or a
  // subdirectory instead of the data directory. A sticky parent such as mode 01777 is accepted
  // because others cannot rename or remove root's entries in it. The same mode on the data
  // directory itself is refused, since others could still create files there.
  const std::vector<Case> cases = {
      {"a plain root directory", [&](const std::string& b) { mkdir(b + "/d"); }, "d", ""},
      {"created fresh", [](const std::string&) {}, "new/d", ""},
      {"owned by another user", [&](const std::string& b) { mkdir(b + "/d"), chownTo(b + "/d"); }, "d",
       "{d} is owned by uid 61234, not root"},
      {"below another user's directory, not created there",
       [&](const std::string& b) { mkdir(b + "/home"), chownTo(b + "/home"); }, "home/d",
       "{home} is owned by uid 61234, not root"},
      {"below a world-writable directory",
       [&](const std::string& b) { mkdir(b + "/w/d"), chmodTo(b + "/w", 0777); }, "w/d",
       "{w} is writable by group or others (mode 0777)"},
      {"below a sticky world-writable directory, as /tmp",
       [&](const std::string& b) { mkdir(b + "/t/d"), chmodTo(b + "/t", 01777); }, "t/d", ""},
      {"itself sticky and world-writable",
       [&](const std::string& b) { mkdir(b + "/d"), chmodTo(b + "/d", 01777); }, "d",
       "{d} is writable by group or others (mode 1777)"},
      {"group-writable", [&](const std::string& b) { mkdir(b + "/d"), chmodTo(b + "/d", 0775); }, "d",
       "{d} is writable by group or others (mode 0775)"},
      {"a root link to a root directory",
       [&](const std::string& b) { mkdir(b + "/real"), symlink(b + "/real", b + "/d"); }, "d", ""},
      {"a link owned by another user",
       [&](const std::string& b) { mkdir(b + "/real"), symlink(b + "/real", b + "/d"), chownTo(b + "/d"); },
       "d", "{d} is a symbolic link owned by uid 61234, not root"},
      {"a link to another user's directory",
       [&](const std::string& b) {
         // The link text is relative and resolves from the directory that holds the link, so d
         // leads to theirs beside it. The message names the target, not the link.
         mkdir(b + "/theirs"), chownTo(b + "/theirs"), symlink("theirs", b + "/d");
       },
       "d", "{theirs} is owned by uid 61234, not root"},
      {"a link in place of keys",
       [&](const std::string& b) { mkdir(b + "/d"), symlink("/root", b + "/d/keys"); }, "d",
       "{d/keys} is a symbolic link, not a directory"},
      {"a link in place of cache/xturn",
       [&](const std::string& b) { mkdir(b + "/d/cache"), symlink("/etc", b + "/d/cache/xturn"); }, "d",
       "{d/cache/xturn} is a symbolic link, not a directory"},
      {"run writable by others",
       [&](const std::string& b) { mkdir(b + "/d/run"), chmodTo(b + "/d/run", 0777); }, "d",
       "{d/run} is writable by group or others (mode 0777)"},
      {"bin owned by another user", [&](const std::string& b) { mkdir(b + "/d/bin"), chownTo(b + "/d/bin"); },
       "d", "{d/bin} is owned by uid 61234, not root"},
      {"a file in place of cache",
       [&](const std::string& b) { mkdir(b + "/d"), testing_support::writeFile(b + "/d/cache", "x"); }, "d",
       "{d/cache} is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new base for each case keeps changed owners and modes from reaching the next one.
    files::TempDir base("datadir-root");
    chmodTo(base.path(), 0755);
    c.setUp(base.path());
    const std::string dataDir = base / c.dataDir;
    auto dir = resolveWith(dataDir, unusableOpt());
    if (c.problem.empty()) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, dataDir);
      EXPECT_TRUE(files::isDir(dataDir));
      continue;
    }
    ASSERT_FALSE(dir) << c.dataDir;
    std::string problem = c.problem;
    // With base /tmp/x, "{d/keys} is a symbolic link" becomes "/tmp/x/d/keys is a symbolic link".
    // One pair of braces is replaced, so each problem text must hold exactly one.
    problem.replace(problem.find('{'), 1, base.path() + "/");
    problem.erase(problem.find('}'), 1);
    EXPECT_EQ(dir.error().message(), "refusing data dir " + dataDir + ": " + problem + kRootHint);
    EXPECT_EQ(files::regularFileSize(dataDir + "/.write-test"), -1);
    // This check is picked by the wording of the case name, so renaming that case would silently
    // drop it.
    if (str::contains(c.name, "not created")) {
      EXPECT_FALSE(files::exists(dataDir)) << "nothing made below it";
    }
  }
}

// A default directory that someone else controls is reported, not passed over for the home one.
TEST_F(DataDir, UnsafeDefaultDirectoryIsAnErrorNotAFallback) {
  ASSERT_TRUE(files::mkdirAll(tmp / "opt", 0755));
  // Root could write here all the same, so a write probe alone would accept the directory; the
  // owner has to be looked at.
  ASSERT_EQ(::chown((tmp / "opt").c_str(), kStranger, kStranger), 0);
  auto dir = resolveWith("", tmp / "opt");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "refusing data dir " + (tmp / "opt") + ": " + (tmp / "opt") +
                                       " is owned by uid 61234, not root" + kRootHint);
  EXPECT_FALSE(files::exists(tmp / "opt/.write-test"));
  EXPECT_FALSE(files::exists(tmp / "home")) << "no fallback";
}

// The same directory, its owner's own, is refused to root and used by its owner: the real engine,
// run once as root and once as that user.
TEST_F(DataDir, EngineRefusesAForeignDirectoryAsRootAndItsOwnerUsesIt) {
  files::TempDir base("datadir-engine");
  // The other user must be able to pass through the base to reach its own directory below, which
  // mode 0755 allows.
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string dir = base / "theirs";
  ASSERT_TRUE(files::mkdirAll(dir, 0700));
  ASSERT_EQ(::chown(dir.c_str(), kStranger, kStranger), 0);
  const std::string uid = std::to_string(kStranger);
  struct Case {
    std::vector<std::string> prefix;
    int status;
    std::string line;
  };
  // setpriv changes uid and gid and drops the supplementary groups before it starts the engine, so
  // the second run has no root rights left.
  const std::vector<Case> cases = {
      {{},
       1,
       "[cli] error: refusing data dir " + dir + ": " + dir + " is owned by uid 61234, not root" + kRootHint},
      {{"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"},
       0,
       "[cli] cleanup: nothing left behind in " + dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix.empty() ? "as root" : "as its owner");
    proc::Options opts;
    // The prefix comes first in the argument list, so setpriv receives the engine's command line
    // as its own operand; an empty prefix starts the engine directly.
    opts.argv = c.prefix;
    for (const std::string& a :
         {testing_support::engineBinary(), std::string("-cleanup"), std::string("-data-dir"), dir})
      opts.argv.push_back(a);
    opts.out = proc::Output::Pipe;
    auto run = proc::run(opts);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status.code, c.status) << run->output;
    // The line is searched for among all messages, because other log lines may come before or
    // after it.
    auto lines = testing_support::logMessages(run->output);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << run->output;
  }
}

}  // namespace
}  // namespace datadir::detail
