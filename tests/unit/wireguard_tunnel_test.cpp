/*
 * Drives wireguard::Up, Down and ShowBrief against shell scripts that stand in for wg-quick, wg
 * and ifconfig, and judges them by the files, log lines and call records they leave behind. Up
 * remembers the tunnel it brought up in process-wide state, which a later Down or a second Up uses
 * up, so the fixture ends each of its tests with a Down. The fake wg-quick takes its exit code
 * from the environment, which lets a test make one step fail after another has succeeded.
 * ShowBriefTest works through PATH instead, because ifconfig is looked up by name.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/cancel.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "support/testing.h"
#include "wireguard/tunnel.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;
using testing_support::writeScript;

// The loopback endpoint makes the last argument of Up matter: with true the bring-up goes on, with
// false it is refused.
const char kLoopbackConf[] = "[Interface]\nPrivateKey = k\nMTU = 1280\n[Peer]\nEndpoint = 127.0.0.1:9000\n";

// Points fd 1 and 2 at a file while it lives, to see what a child passed through.
class OutputToFile {
 public:
  // Flushing first sends text still buffered by stdio to the old destination instead of the file.
  // Both descriptors come from a single open, so they share one file offset and the child's stdout
  // and stderr lines follow each other instead of overwriting one another.
  explicit OutputToFile(const std::string& path) {
    fflush(stdout);
    fflush(stderr);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved1_ = ::dup(1);
    saved2_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes while fds 1 and 2 still point at the file, so that buffered text does not spill onto
  // the restored output.
  ~OutputToFile() {
    fflush(stdout);
    fflush(stderr);
    ::dup2(saved1_, 1);
    ::dup2(saved2_, 2);
    ::close(saved1_);
    ::close(saved2_);
  }

 private:
  // Duplicates of the original fds 1 and 2, owned by this object until the destructor has put them
  // back.
  int saved1_, saved2_;
};

// A data directory, a stored configuration and a fake wg-quick that records each call as
// "verb|conf|WG_QUICK_USERSPACE_IMPLEMENTATION (or unset)|bytes on stdin".
class TunnelTest : public testing::Test {
 protected:
  // The data directory is only named here, not created, so Up has to make it, along with its "run"
  // subdirectory, in the tests that don't prepare one.
  void SetUp() override {
    dataDir = dir / "data";
    confPath = dir / "key.conf";
    calls = dir / "calls";
    writeFile(confPath, kLoopbackConf, 0600);
    // "${VAR-unset}" without a colon prints "unset" only for an absent variable, so a variable
    // that is set but empty shows as an empty field. The tr call strips the padding some versions
    // of wc put before the count.
    writeScript(dir / "wg-quick",
                "printf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"${WG_QUICK_USERSPACE_IMPLEMENTATION-unset}\" "
                "\"$(wc -c | tr -d ' ')\" >> '" +
                    calls +
                    "'\n"
                    "echo \"fake wg-quick $1 out\"; echo \"fake wg-quick $1 err\" >&2\n"
                    "exit ${FAKE_WGQ_EXIT:-0}");
    tools.WGQuick = dir / "wg-quick";
    tools.Backend = wireguard::kBackendWGQuick;
  }
  // Runs before the members are destroyed, so the script and the run file still exist if a tunnel
  // has to be taken down. The result is dropped because a test may have left wg-quick failing.
  void TearDown() override { (void)wireguard::Down(); }

  // Each record ends with a newline, so the split leaves an empty last element that has to go.
  // Tests that expect no call at all rely on an absent record file reading as empty text.
  std::vector<std::string> callLines() {
    std::string text = readFile(calls);
    if (text.empty()) return {};
    auto lines = str::split(text, "\n");
    lines.pop_back();
    return lines;
  }
  // wg-quick names the interface after the file, which is why this base name matches the "xturn0"
  // that Up returns.
  std::string runConf() const { return dataDir + "/run/xturn0.conf"; }

  files::TempDir dir;
  std::string dataDir, confPath, calls;
  wireguard::Tools tools;
};

// The stale run file with mode 0644 is there on purpose: Up must replace its content and also
// tighten it to 0600, since the configuration holds a private key.
TEST_F(TunnelTest, UpRunsWgQuickAndDownTakesItDownOnce) {
  ScopedEnv env("WG_QUICK_USERSPACE_IMPLEMENTATION", "from-caller");
  files::mkdirAll(dataDir + "/run", 0755);
  writeFile(runConf(), "stale", 0644);
  LogCapture log;
  Result<std::string> name;
  {
    // The inner block restores the real output before the checks, so that their failure messages
    // stay visible and the file is complete when it is read.
    OutputToFile out(dir / "passed");
    name = wireguard::Up(&tools, dataDir, confPath, true);
  }
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "xturn0");
  EXPECT_EQ(readFile(runConf()), kLoopbackConf);
  EXPECT_EQ(testing_support::fileMode(runConf()), 0600);
  EXPECT_EQ(readFile(dir / "passed"), "fake wg-quick up out\nfake wg-quick up err\n");
  // Set and empty for "up", whatever the caller's environment says; stdin is empty.
  EXPECT_THAT(callLines(), ElementsAre("up|" + runConf() + "||0"));
  EXPECT_THAT(log.lines(), ElementsAre("[wireguard] wg-quick up " + runConf(),
                                       "[wireguard] up iface=xturn0 endpoint=127.0.0.1:9000 (wg-quick)"));

  log.clear();
  {
    OutputToFile out(dir / "passed");
    EXPECT_TRUE(wireguard::Down());
    EXPECT_TRUE(wireguard::Down());
  }
  // The second Down found no record and started nothing, hence a single "down" line. Unlike "up",
  // "down" gets the caller's value of the variable unchanged.
  EXPECT_THAT(callLines(), ElementsAre("up|" + runConf() + "||0", "down|" + runConf() + "|from-caller|0"));
  EXPECT_THAT(log.lines(), ElementsAre("[wireguard] wg-quick down " + runConf()));
}

// The engine's reader (the desktop panel) may be gone by the time of the tear-down: wg-quick's
// messages must not kill it with SIGPIPE halfway through. And no child sees the secret settings.
TEST_F(TunnelTest, WgQuickSurvivesAClosedReaderAndNeverSeesTheSecrets) {
  ScopedEnv token("ZEPRA_XTURN_TOKEN", "tok-secret");
  const std::string seen = dir / "seen";
  // Replaces the fixture's script. The 200 lines go to the closed pipe, while the last line goes
  // to a file, so it appears only if the script outlived the failed writes.
  writeScript(tools.WGQuick,
              "i=0; while [ $i -lt 200 ]; do echo \"[#] step $i of $1\"; i=$((i+1)); done\n"
              "echo \"$1 finished token=${ZEPRA_XTURN_TOKEN-unset}\" >> '" +
                  seen + "'\n");
  // The engine ignores SIGPIPE itself; a write to the closed pipe then fails instead.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // With the read end closed and the write end as fd 1, whatever the child writes to stdout fails.
  // Both results are kept in variables and checked only after fd 1 is restored, as a failure
  // message printed before that would be lost.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  auto up = wireguard::Up(&tools, dataDir, confPath, true);
  auto down = wireguard::Down();
  ::dup2(saved, 1);
  ::close(saved);
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(down) << down.error().message();
  EXPECT_EQ(readFile(seen), "up finished token=unset\ndown finished token=unset\n");
}

// The refused call names a second data directory: its absence afterwards shows that the refusal
// comes before any file is created. The last Down then raises the call count from 1 to 2, which
// proves that the earlier tunnel was still on record.
TEST_F(TunnelTest, LoopbackEndpointWithoutRelayIsRefusedBeforeAnythingIsTouched) {
  ASSERT_TRUE(wireguard::Up(&tools, dataDir, confPath, true));  // an earlier tunnel is up
  std::string otherData = dir / "other";
  LogCapture log;
  auto r = wireguard::Up(&tools, otherData, confPath, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "free-turn is not running but Endpoint is loopback (127.0.0.1:9000)");
  EXPECT_FALSE(files::exists(otherData));
  EXPECT_EQ(callLines().size(), 1u);  // the earlier tunnel was not taken down
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(wireguard::Down());
  EXPECT_EQ(callLines().size(), 2u);
}

// Covers an endpoint on another host, under a section name in lower case, and a configuration with
// no endpoint at all. Neither needs the relay, so false as the last argument is no obstacle.
TEST_F(TunnelTest, NonLoopbackEndpointsGoOnWithoutRelay) {
  for (const char* conf :
       {"[interface]\n[Peer]\nEndpoint = 198.51.100.7:443\n", "[Interface]\nPrivateKey = k\n"}) {
    writeFile(confPath, conf, 0600);
    auto r = wireguard::Up(&tools, dataDir, confPath, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(runConf()), conf);
  }
  // The second Up took the first tunnel down before bringing up its own.
  EXPECT_THAT(callLines(), ElementsAre(HasSubstr("up|"), HasSubstr("down|"), HasSubstr("up|")));
}

// An ordinary failure leaves the run file in place but records no tunnel, so the Down that follows
// succeeds without a call and the count stays at 1. The error wraps the bare exit status as its
// cause, which callers can inspect without the "wg-quick up: " prefix.
TEST_F(TunnelTest, FailingUpLeavesNoRecord) {
  ScopedEnv env("FAKE_WGQ_EXIT", "3");
  LogCapture log;
  auto r = wireguard::Up(&tools, dataDir, confPath, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wg-quick up: exit status 3");
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->message(), "exit status 3");
  EXPECT_TRUE(files::exists(runConf()));
  EXPECT_TRUE(wireguard::Down());
  EXPECT_EQ(callLines().size(), 1u);
  EXPECT_THAT(log.lines(), ElementsAre("[wireguard] wg-quick up " + runConf()));
}

// The exit code is set only after Up has succeeded, so "down" alone fails. The record is dropped
// despite the failure: the second Down reports success and the count stays at 2, one "up" and one
// "down".
TEST_F(TunnelTest, FailingDownIsReportedAndNotRetried) {
  ASSERT_TRUE(wireguard::Up(&tools, dataDir, confPath, true));
  ScopedEnv env("FAKE_WGQ_EXIT", "1");
  LogCapture log;
  auto st = wireguard::Down();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_THAT(log.lines(), ElementsAre("[wireguard] wg-quick down " + runConf(),
                                       "[wireguard] wg-quick down: exit status 1"));
  EXPECT_TRUE(wireguard::Down());
  EXPECT_EQ(callLines().size(), 2u);
}

// Success with an empty interface name means that no tunnel was brought up. The run file is still
// written, since the user is told to import it, and Down has nothing to undo or log.
TEST_F(TunnelTest, ManualBackendWritesTheFileAndExplains) {
  tools.Backend = wireguard::kBackendManual;
  tools.WGQuick.clear();
  LogCapture log;
  auto r = wireguard::Up(&tools, dataDir, confPath, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(readFile(runConf()), kLoopbackConf);
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          "[wireguard] WireGuard.app detected, but wg/wg-quick are not installed — automatic "
          "bring-up skipped",
          "[wireguard] import this key manually in WireGuard.app: File → Import tunnel(s) from file → " +
              runConf(),
          "[wireguard] (do not double-click the .conf; use Import inside the app). Then activate "
          "the tunnel. free-turn keeps running."));
  log.clear();
  EXPECT_TRUE(wireguard::Down());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TunnelTest, Errors) {
  EXPECT_EQ(wireguard::Up(nullptr, dataDir, confPath, true).error().message(), "wireguard tools not checked");
  EXPECT_EQ(wireguard::Up(&tools, dataDir, dir / "nope.conf", true).error().message(),
            "open " + (dir / "nope.conf") + ": no such file or directory");
  // A regular file in place of the data directory keeps "run" from being created below it.
  writeFile(dir / "plainfile", "");
  auto r = wireguard::Up(&tools, dir / "plainfile", confPath, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not a directory"));

  wireguard::Tools odd = tools;
  odd.Backend = "kernel";
  EXPECT_EQ(wireguard::Up(&odd, dataDir, confPath, true).error().message(), "no WireGuard backend available");

  // Here the backend is valid but its program is absent. Just the prefix is compared, as the rest
  // depends on how the start fails. None of the cases in this test reached the fake wg-quick, so
  // the call record stays empty.
  wireguard::Tools missing = tools;
  missing.WGQuick = dir / "no-such-wg-quick";
  r = wireguard::Up(&missing, dataDir, confPath, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("wg-quick up: "));
  EXPECT_TRUE(callLines().empty());
}

TEST_F(TunnelTest, RunFileThatCannotBeWritten) {
  files::mkdirAll(runConf(), 0755);  // a directory where the file should go
  auto r = wireguard::Up(&tools, dataDir, confPath, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("write run conf: "));
}

// A shutdown request must not wait for a hanging wg-quick: it is stopped, whatever it may have
// set up is taken down, and Up reports the interruption. The body runs in a child process because
// the request cannot be withdrawn; the child re-runs this test from the start, so it finds the
// parent's directory through the environment instead of making its own.
TEST(TunnelCancel, ShutdownRequestStopsAHangingBringUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set only in the child, which therefore makes no directory of its own and writes its call
  // record where the parent reads it after the exit.
  const char* inherited = std::getenv("ZT_TUNNEL_CANCEL_DIR");
  std::optional<files::TempDir> own;
  if (!inherited) own.emplace();
  std::string work = inherited ? inherited : own->path();
  ScopedEnv env("ZT_TUNNEL_CANCEL_DIR", work);
  std::string calls = work + "/calls";
  writeFile(work + "/key.conf", kLoopbackConf, 0600);
  // The sleep runs in the background under "wait" because a shell puts off a trap until its
  // foreground command ends, whereas "wait" is interrupted at once. "down" returns straight away,
  // so the tear-down adds no delay.
  writeScript(work + "/wg-quick", "echo \"$1\" >> '" + calls +
                                      "'\n"
                                      "[ \"$1\" = down ] && exit 0\n"
                                      "sleep 30 & pid=$!\n"
                                      "trap 'kill $pid; echo stopped >> \"" +
                                      calls +
                                      "\"; exit 1' TERM\n"
                                      "wait");
  wireguard::Tools tools;
  tools.WGQuick = work + "/wg-quick";
  tools.Backend = wireguard::kBackendWGQuick;
  // Exit code 2 means a wrong outcome and 3 a late one. The 4 second limit lies far below the
  // script's 30 second sleep, so meeting it shows that Up did not wait for the script to finish.
  auto body = [&] {
    // The delay lets Up start the script first, so that the request arrives while Up is waiting
    // for it.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel::request();
    }).detach();
    auto start = std::chrono::steady_clock::now();
    auto r = wireguard::Up(&tools, work + "/data", work + "/key.conf", true);
    auto took = std::chrono::steady_clock::now() - start;
    if (r || r.error().message() != "wg-quick up: interrupted by shutdown" || !r.error().isCancelled()) {
      std::_Exit(2);
    }
    if (took > std::chrono::seconds(4)) std::_Exit(3);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
  // The order matters: the interrupted script gets to run its TERM trap before "down" starts.
  EXPECT_EQ(readFile(calls), "up\nstopped\ndown\n");
}

// The test directory comes first in PATH, so a fake ifconfig there wins over the system's, while
// /usr/bin and /bin stay for the scripts' own commands. tools.WG names a file that exists only
// once fakeWG has written it.
class ShowBriefTest : public testing::Test {
 protected:
  void SetUp() override {
    path.set("PATH", dir.path() + ":/usr/bin:/bin");
    tools.WG = dir / "wg";
  }
  void fakeWG(const std::string& body) { writeScript(dir / "wg", body); }
  void fakeIfconfig(const std::string& body) { writeScript(dir / "ifconfig", body); }

  files::TempDir dir;
  ScopedEnv path;
  wireguard::Tools tools;
};

// The script exits with 9 unless it is called as "show xturn0". Blank space is trimmed from both
// ends of its output, but the indentation of inner lines stays.
TEST_F(ShowBriefTest, PrefersWgShow) {
  fakeWG(
      "[ \"$1 $2\" = 'show xturn0' ] || exit 9\nprintf '\\n interface: xturn0\\n  listening port: 1\\n\\n'");
  fakeIfconfig("echo ifconfig");
  EXPECT_EQ(wireguard::ShowBrief(&tools, "xturn0"), "interface: xturn0\n  listening port: 1");
}

// What a failing wg writes to stderr is still an answer, so ifconfig is not consulted.
TEST_F(ShowBriefTest, FailingWgStillCountsWhenItSaidSomething) {
  fakeWG("echo 'Unable to access interface: No such device' >&2; exit 1");
  fakeIfconfig("echo ifconfig");
  EXPECT_EQ(wireguard::ShowBrief(&tools, "xturn0"), "Unable to access interface: No such device");
}

// Three ways lead to ifconfig: wg fails without a word, there are no tools at all, or the tools
// name no wg. The fake answers only when it gets exactly one argument, the interface name.
TEST_F(ShowBriefTest, FallsBackToIfconfig) {
  fakeIfconfig("[ \"$#\" = 1 ] && echo \"$1: flags=8051<UP> mtu 1280\"");
  fakeWG("exit 1");  // silent failure
  EXPECT_EQ(wireguard::ShowBrief(&tools, "xturn0"), "xturn0: flags=8051<UP> mtu 1280");
  EXPECT_EQ(wireguard::ShowBrief(nullptr, "xturn0"), "xturn0: flags=8051<UP> mtu 1280");
  wireguard::Tools noWG;
  EXPECT_EQ(wireguard::ShowBrief(&noWG, "xturn0"), "xturn0: flags=8051<UP> mtu 1280");
}

// A failing ifconfig is ignored even though it printed something, unlike a failing wg. An empty
// interface name returns before wg is started, which the missing "ran" file proves.
TEST_F(ShowBriefTest, NothingToShow) {
  fakeWG("exit 1");
  fakeIfconfig("echo 'ifconfig: interface xturn0 does not exist'; exit 1");
  EXPECT_EQ(wireguard::ShowBrief(&tools, "xturn0"), "");
  fakeWG("echo should-not-run > '" + (dir / "ran") + "'");
  EXPECT_EQ(wireguard::ShowBrief(&tools, ""), "");
  EXPECT_FALSE(files::exists(dir / "ran"));
}

}  // namespace
