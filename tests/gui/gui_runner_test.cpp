// The engine runner against fake engines: shell scripts installed in place of the real engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "guisupport.h"
#include "runner.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using guitest::Recorder;
using testing_support::readFile;
using testing_support::ScopedEnv;

// Every fake engine finds its scratch folder through the environment it inherits.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)files::removeAll(guitest::supportDir());
    scratch_.set("FAKE_DIR", dir_.path());
  }

  std::unique_ptr<runner::Runner> make(const std::string& script) {
    return std::make_unique<runner::Runner>(rec_.statusFn(), rec_.logFn(), rec_.exitFn(),
                                            guitest::scriptImage(script));
  }
  std::string bin() const { return files::join(guitest::supportDir(), "bin/zepra-tunlet"); }
  std::string dataDir() const { return files::join(guitest::supportDir(), "data"); }
  std::string scratch(const std::string& name) const { return dir_ / name; }

  files::TempDir dir_{"zepra-fake-engine"};
  ScopedEnv scratch_;
  Recorder rec_;
};

// Records its arguments (one a line) and the first line of its standard input, then ends.
const char* kRecordingEngine = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_DIR/argv"
IFS= read -r secret || true
printf '%s' "$secret" > "$FAKE_DIR/stdin"
echo recorded
)SH";

// Prints the engine's lines of a whole run, then waits for SIGINT like the engine does.
const char* kConnectingEngine = R"SH(#!/bin/sh
trap 'echo "[cli] shutting down"; exit 0' INT
IFS= read -r secret || true
printf '%s' "$secret" > "$FAKE_DIR/stdin"
echo "2025/01/02 10:00:00 [cli] logging in to https://panel.example …"
echo "2025/01/02 10:00:01 [cli] authenticated as bob"
echo "2025/01/02 10:00:02 [freeturn] starting: -listen 127.0.0.1:9000 -peer 192.0.2.1:56000 -n 4 -links 1-of-1 dns=[]"
echo "2025/01/02 10:00:03 [freeturn] listen ready: 127.0.0.1:9000 (waiting for DTLS…)"
echo "2025/01/02 10:00:04 [freeturn] DTLS ready — WireGuard can connect"
echo "2025/01/02 10:00:05 [wireguard] wg-quick up /data/run/xturn0.conf"
echo "2025/01/02 10:00:06 [cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
touch "$FAKE_DIR/connected"
while :; do sleep 0.05; done
)SH";

std::vector<std::string> argvLines(const std::string& path) {
  auto text = readFile(path);
  auto lines = str::split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST_F(RunnerTest, ArgumentTable) {
  struct Case {
    std::string name, login, password, key, api;
    bool cache;
    std::vector<std::string> args;  // without "-data-dir DIR", which always ends the list
    std::string stdinPassword;
  };
  const Case cases[] = {
      {"everything", "bob", "s3cret", "wg-turn:home", "https://api.example", false,
       {"-api", "https://api.example", "-login", "bob", "-password-stdin", "-key", "wg-turn:home"}, "s3cret"},
      {"values are trimmed", "  bob ", "  pass word  ", " k1 ", "  https://api.example  ", false,
       {"-api", "https://api.example", "-login", "bob", "-password-stdin", "-key", "k1"}, "pass word"},
      {"cache tunnel drops login and password", "bob", "s3cret", "k1", "", true, {"-cache-tunnel", "-key", "k1"}, ""},
      {"cache tunnel without key", "bob", "s3cret", "", "https://a", true, {"-api", "https://a", "-cache-tunnel"}, ""},
      {"empty api adds no -api", "bob", "", "", " ", false, {"-login", "bob"}, ""},
      {"blank password is not given", "bob", "   ", "", "", false, {"-login", "bob"}, ""},
      {"nothing given", "", "", "", "", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    runner::Runner r(rec.statusFn(), rec.logFn(), rec.exitFn(), guitest::scriptImage(kRecordingEngine));
    (void)files::removeIfExists(scratch("stdin"));
    ASSERT_TRUE(r.Start(c.login, c.password, c.key, c.api, c.cache));
    ASSERT_TRUE(rec.waitExits(1));

    std::vector<std::string> want = c.args;
    want.push_back("-data-dir");
    want.push_back(dataDir());
    EXPECT_EQ(argvLines(scratch("argv")), want);
    EXPECT_EQ(readFile(scratch("stdin")), c.stdinPassword);
    ASSERT_FALSE(rec.lines().empty());
    EXPECT_EQ(rec.lines().front(), "starting " + bin() + " " + str::join(want, " "));
    EXPECT_EQ(r.Status(), "Idle");
  }
}

TEST_F(RunnerTest, PasswordReachesTheEngineOnlyThroughStandardInput) {
  const std::string password = "Pa55-word-7781";
  auto r = make(kConnectingEngine);
  ASSERT_TRUE(r->Start("bob", password, "k1", "", false));
  ASSERT_TRUE(guitest::waitUntil([&] { return files::exists(scratch("connected")); }));

  auto pidText = files::read(files::join(guitest::supportDir(), "session.pid"));
  ASSERT_TRUE(pidText);
  const std::string pid = str::trim(*pidText);
  auto cmdline = files::read("/proc/" + pid + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->find("-password-stdin"), std::string::npos);
  EXPECT_EQ(cmdline->find(password), std::string::npos);
  auto environ = files::read("/proc/" + pid + "/environ");
  ASSERT_TRUE(environ);
  EXPECT_EQ(environ->find(password), std::string::npos);

  ASSERT_TRUE(r->Stop());
  ASSERT_TRUE(rec_.waitExits(1));
  EXPECT_EQ(readFile(scratch("stdin")), password);
  const std::string log = readFile(files::join(guitest::supportDir(), "session.log"));
  EXPECT_NE(log.find("connected via"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  for (const auto& line : rec_.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(RunnerTest, FullRunReportsTheStatusWordsInOrder) {
  auto r = make(kConnectingEngine);
  ASSERT_TRUE(r->Start("bob", "pw", "k1", "", false));
  ASSERT_TRUE(rec_.waitStatus("Connected"));
  EXPECT_EQ(r->Status(), "Connected");
  ASSERT_TRUE(r->Stop());
  EXPECT_EQ(r->Status(), "Idle");
  ASSERT_TRUE(rec_.waitExits(1));
  const std::vector<std::string> want = {"Starting…", "Authenticating…", "Authenticating…",
                                         "Starting free-turn…", "Starting free-turn…", "DTLS established",
                                         "Connected", "Stopping…", "Idle", "Idle"};
  // Stop's own "Idle" and the watcher's may come in either order; both are "Idle".
  EXPECT_EQ(rec_.statuses(), want);
  auto lines = rec_.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "stopping…");
  EXPECT_EQ(lines[lines.size() - 2], "[cli] shutting down");
  EXPECT_EQ(lines.back(), "process exited");
}

TEST_F(RunnerTest, ExitSettlingTable) {
  struct Case {
    std::string name, script;
    std::string status, lastError;
    std::string lastLine;  // the last line reported
    bool exitedLine;       // whether a "process exited…" line was emitted
  };
  const Case cases[] = {
      {"clean exit while connected", "echo '[cli] connected via wg0 (wg-quick) — Ctrl+C to disconnect'\nexit 0",
       "Idle", "", "process exited", true},
      {"failure without a fatal line", "echo 'something odd'\nexit 3", "Error", "exit status 3",
       "process exited: exit status 3", true},
      {"fatal line then failure", "echo '2025/01/02 10:00:00 [cli] error: no keys on the account'\nexit 1", "Error",
       "2025/01/02 10:00:00 [cli] error: no keys on the account", "2025/01/02 10:00:00 [cli] error: no keys on the account",
       false},
      {"fatal line then clean exit", "echo '[cli] error: odd'\nexit 0", "Error", "[cli] error: odd", "[cli] error: odd",
       false},
      {"killed by a signal", "echo 'about to die'\nkill -KILL $$", "Error", "signal: killed",
       "process exited: signal: killed", true},
      {"missing password is an authentication fatal", 
       "echo '[cli] error: password required (no valid cached session for \"bob\")'\nexit 1", "Error",
       "exit status 1", "process exited: exit status 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    runner::Runner r(rec.statusFn(), rec.logFn(), rec.exitFn(), guitest::scriptImage("#!/bin/sh\n" + c.script + "\n"));
    ASSERT_TRUE(r.Start("bob", "", "", "", false));
    ASSERT_TRUE(rec.waitExits(1));
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.LastError(), c.lastError);
    auto lines = rec.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    int exitedLines = 0;
    for (const auto& l : lines) exitedLines += str::startsWith(l, "process exited");
    EXPECT_EQ(exitedLines, c.exitedLine ? 1 : 0);
    EXPECT_EQ(rec.statuses().back(), c.status);
    EXPECT_EQ(rec.exits(), 1);
  }
}

TEST_F(RunnerTest, StoppingSettlesToIdleWhateverTheExitStatus) {
  auto r = make("#!/bin/sh\ntrap 'exit 5' INT\necho up\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(r->Start("", "", "k", "", true));
  ASSERT_TRUE(guitest::waitUntil([&] { return !rec_.lines().empty() && rec_.lines().back() == "up"; }));
  ASSERT_TRUE(r->Stop());
  ASSERT_TRUE(rec_.waitExits(1));
  EXPECT_EQ(r->Status(), "Idle");
  EXPECT_EQ(r->LastError(), "");
  EXPECT_EQ(rec_.lines().back(), "process exited");
}

TEST_F(RunnerTest, SecondStartWhileRunningChangesNothing) {
  auto r = make(kConnectingEngine);
  ASSERT_TRUE(r->Start("bob", "pw", "", "", false));
  ASSERT_TRUE(rec_.waitStatus("Connected"));
  const auto statuses = rec_.statuses().size();
  const auto pid = readFile(files::join(guitest::supportDir(), "session.pid"));
  auto second = r->Start("eve", "pw2", "", "", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "already running");
  EXPECT_EQ(r->Status(), "Connected");
  EXPECT_EQ(rec_.statuses().size(), statuses);
  EXPECT_EQ(readFile(files::join(guitest::supportDir(), "session.pid")), pid);
  ASSERT_TRUE(r->Stop());
  ASSERT_TRUE(rec_.waitExits(1));
  // Once the engine has ended, a new run may start.
  ASSERT_TRUE(r->Start("bob", "pw", "", "", false));
  ASSERT_TRUE(r->Stop());
  ASSERT_TRUE(rec_.waitExits(2));
}

TEST_F(RunnerTest, StopDuringStartStopsTheEngineBeingStarted) {
  // The image is slow to hand out, so Stop arrives while Start is still installing the engine.
  const std::string script = kConnectingEngine;
  runner::Runner r(rec_.statusFn(), rec_.logFn(), rec_.exitFn(), [&script] {
    std::this_thread::sleep_for(300ms);
    return std::string_view(script);
  });
  std::thread starter([&] { ASSERT_TRUE(r.Start("bob", "pw", "", "", false)); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(r.Stop());
  starter.join();
  EXPECT_EQ(r.Status(), "Idle");
  ASSERT_TRUE(rec_.waitExits(1)) << "the engine that Start launched was stopped";
  EXPECT_FALSE(files::exists(files::join(guitest::supportDir(), "session.pid")));
}

TEST_F(RunnerTest, SessionLogAndPidFile) {
  const std::string logPath = files::join(guitest::supportDir(), "session.log");
  const std::string pidPath = files::join(guitest::supportDir(), "session.pid");
  ASSERT_TRUE(files::mkdirAll(guitest::supportDir(), 0755));
  testing_support::writeFile(logPath, "previous run\n", 0644);
  // CRLF line ends lose the CR; the last line counts without its line end.
  auto r = make("#!/bin/sh\nprintf 'one\\r\\ntwo\\n\\nthree'\nwhile [ ! -e \"$FAKE_DIR/go\" ]; do sleep 0.02; done\n");
  ASSERT_TRUE(r->Start("", "", "", "", false));
  ASSERT_TRUE(guitest::waitUntil([&] { return files::exists(pidPath); }));
  EXPECT_EQ(testing_support::fileMode(pidPath), 0600);
  const std::string pid = str::trim(readFile(pidPath));
  EXPECT_EQ(readFile(pidPath), pid + "\n");
  EXPECT_EQ(readFile("/proc/" + pid + "/comm").substr(0, 4), "zepr") << "the pid file names the engine";
  testing_support::writeFile(scratch("go"), "");
  ASSERT_TRUE(rec_.waitExits(1));

  EXPECT_FALSE(files::exists(pidPath));
  EXPECT_EQ(readFile(logPath), "one\ntwo\n\nthree\n");
  EXPECT_EQ(testing_support::fileMode(logPath), 0600);
  auto lines = rec_.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(str::startsWith(lines[0], "starting "));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"one", "two", "", "three", "process exited"}));
}

TEST_F(RunnerTest, OverlongLineEndsTheLinesButNotTheEngine) {
  // 2 MiB without a line end, then more output: the engine must still be able to finish.
  auto r = make("#!/bin/sh\necho before\nhead -c 2097152 /dev/zero | tr '\\0' x\necho\necho after\nexit 0\n");
  ASSERT_TRUE(r->Start("", "", "", "", false));
  ASSERT_TRUE(rec_.waitExits(1));
  auto lines = rec_.lines();
  EXPECT_EQ(lines[1], "before");
  for (const auto& l : lines) EXPECT_NE(l, "after");
  EXPECT_EQ(r->Status(), "Idle");
}

TEST_F(RunnerTest, EngineThatIgnoresTheInterruptIsKilledAndCleanedUpAfter) {
  // The same engine file is then run with -cleanup: it answers as the real engine would.
  auto r = make("#!/bin/sh\n"
                "if [ \"$1\" = -cleanup ]; then echo \"[cli] recovered: $*\"; exit 0; fi\n"
                "trap '' INT\necho stubborn\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(r->Start("", "", "", "", false));
  ASSERT_TRUE(guitest::waitUntil([&] { return rec_.lines().size() >= 2; }));
  const std::string pid = str::trim(readFile(files::join(guitest::supportDir(), "session.pid")));
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->Stop());
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(r->Status(), "Idle");
  ASSERT_TRUE(rec_.waitExits(1));
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the engine is gone";
  const std::string dataDir = files::join(guitest::supportDir(), "data");
  EXPECT_TRUE(guitest::waitUntil([&] {
    for (const auto& l : rec_.lines())
      if (l == "[cli] recovered: -cleanup -data-dir " + dataDir) return true;
    return false;
  })) << "the killed engine's leftovers were not cleaned up";
}

TEST_F(RunnerTest, StartFailures) {
  {
    auto r = make("");
    auto started = r->Start("bob", "pw", "", "", false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "embedded CLI binary is empty — rebuild with build.sh");
    EXPECT_EQ(r->Status(), "Idle") << "an install failure leaves the status as it was";
    EXPECT_TRUE(rec_.lines().empty());
  }
  {
    // Not an executable format: the process cannot start.
    auto r = make("\x01\x02 not a program");
    auto started = r->Start("bob", "pw", "", "", false);
    ASSERT_FALSE(started);
    EXPECT_EQ(r->Status(), "Error");
    EXPECT_EQ(r->LastError(), started.error().message());
    EXPECT_NE(r->LastError().find("exec format error"), std::string::npos) << r->LastError();
    EXPECT_EQ(rec_.exits(), 0);
  }
}

TEST_F(RunnerTest, EngineInstallReplacesOnlyAFileOfAnotherSize) {
  const std::string image = "#!/bin/sh\necho image\n";
  auto provider = guitest::scriptImage(image);
  auto path = runner::ensureCLIBinary(provider);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, bin());
  EXPECT_EQ(readFile(bin()), image);
  EXPECT_EQ(testing_support::fileMode(bin()), 0755);
  EXPECT_EQ(testing_support::fileMode(files::dirName(bin())), 0755);

  // Same size, other bytes: left in place, only the mode comes back.
  std::string sameSize(image.size(), '#');
  testing_support::writeFile(bin(), sameSize, 0600);
  struct stat before{};
  ::stat(bin().c_str(), &before);
  ASSERT_TRUE(runner::ensureCLIBinary(provider));
  EXPECT_EQ(readFile(bin()), sameSize);
  EXPECT_EQ(testing_support::fileMode(bin()), 0755);

  // Another size: replaced by a new file, so a copy still running is never altered under it.
  testing_support::writeFile(bin(), "old engine, longer than the image ......", 0755);
  ::stat(bin().c_str(), &before);
  ASSERT_TRUE(runner::ensureCLIBinary(provider));
  struct stat after{};
  ::stat(bin().c_str(), &after);
  EXPECT_EQ(readFile(bin()), image);
  EXPECT_EQ(testing_support::fileMode(bin()), 0755);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(files::sizeOf(bin() + ".tmp"), -1);
}

TEST_F(RunnerTest, SupportDirectoryFollowsXdgDataHome) {
  const std::string home = std::getenv("HOME");
  {
    ScopedEnv env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(runner::supportDir().value(), home + "/.local/share/zepra-tunlet-gui");
    EXPECT_TRUE(files::isDir(home + "/.local/share/zepra-tunlet-gui"));
  }
  {
    ScopedEnv env("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(runner::supportDir().value(), home + "/.local/share/zepra-tunlet-gui");
  }
  {
    ScopedEnv env("XDG_DATA_HOME", dir_ / "xdg");
    EXPECT_EQ(runner::supportDir().value(), dir_ / "xdg/zepra-tunlet-gui");
  }
  {
    ScopedEnv env("HOME", "");
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    auto dir = runner::supportDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "$HOME is not defined");
  }
}

}  // namespace

int main(int argc, char** argv) {
  guitest::isolateEnvironment(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
