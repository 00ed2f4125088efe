// The engine runner against fake engines: shell scripts installed in place of the real engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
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
  // Runs before each test on a new fixture object. The support folder is cleared because the
  // installed engine, session.log and session.pid lie there under fixed names, and a test must not
  // find those of the test before it.
  void SetUp() override {
    (void)files::removeAll(guitest::supportDir());
    // Has to be set before a runner starts its engine: the scripts write to "$FAKE_DIR/…" and
    // learn the folder from the environment they are started with.
    scratch_.set("FAKE_DIR", dir_.path());
  }

  // Binds the runner's three listeners to the fixture's own recorder. The runner is a local of the
  // test body, so it is destroyed before rec_, which its listeners still use. Tests that loop over
  // cases build a Recorder for each case instead, so that counts such as waitExits(1) begin at
  // zero.
  std::unique_ptr<runner::Runner> make(const std::string& script) {
    return std::make_unique<runner::Runner>(rec_.statusFn(), rec_.logFn(), rec_.exitFn(),
                                            guitest::scriptImage(script));
  }
  std::string bin() const { return files::join(guitest::supportDir(), "bin/zepra-tunlet"); }
  std::string dataDir() const { return files::join(guitest::supportDir(), "data"); }
  // The same file that a script calls "$FAKE_DIR/name"; this is how the tests and the fake engines
  // pass files to each other.
  std::string scratch(const std::string& name) const { return dir_ / name; }

  // Members are destroyed in reverse order, so the folder, declared first, outlives both the
  // variable that names it and the recorder.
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

// Publishes the states of a whole run on its state descriptor with the engine's lines between
// them, then waits for SIGINT like the engine does and says "idle" once it is down.
const char* kConnectingEngine = R"SH(#!/bin/sh
state() { printf '%s\n' "$1" >&3; }
trap 'echo "[cli] shutting down"; state '"'"'{"state":"idle"}'"'"'; exit 0' INT
IFS= read -r secret || true
printf '%s' "$secret" > "$FAKE_DIR/stdin"
state '{"state":"connecting","phase":"signing in"}'
echo "2025/01/02 10:00:00 [cli] logging in to https://panel.example …"
echo "2025/01/02 10:00:01 [cli] authenticated as bob"
state '{"state":"connecting","phase":"downloading relay client"}'
state '{"state":"connecting","phase":"starting relay"}'
echo "2025/01/02 10:00:02 [freeturn] starting: -listen 127.0.0.1:9000 -peer 192.0.2.1:56000 -n 4 -links 1-of-1 dns=[]"
state '{"state":"connecting","phase":"waiting for relay"}'
echo "2025/01/02 10:00:03 [freeturn] listen ready: 127.0.0.1:9000 (waiting for DTLS…)"
echo "2025/01/02 10:00:04 [freeturn] DTLS ready — WireGuard can connect"
state '{"state":"connecting","phase":"bringing tunnel up"}'
echo "2025/01/02 10:00:05 [wireguard] wg-quick up /data/run/xturn0.conf"
echo "2025/01/02 10:00:06 [cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
state '{"state":"connected","since":1735812006,"tunnel":"xturn0","rx":0,"tx":0}'
touch "$FAKE_DIR/connected"
while :; do sleep 0.05; done
)SH";

// Reads back what the recording engine wrote. Each argument ends with a newline, so "-key\nk1\n"
// splits into "-key", "k1" and an empty tail, and that tail is dropped. Just one empty piece is
// removed, so an argument that is itself empty still shows up as an empty string.
std::vector<std::string> argvLines(const std::string& path) {
  auto text = readFile(path);
  auto lines = str::split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Runs the recording engine to its end for each row, then compares three views of the same start:
// the arguments the engine got, the first line of its standard input, and the start line shown to
// the listener.
TEST_F(RunnerTest, ArgumentTable) {
  struct Case {
    // The same order as the parameters of Start, up to and including cache.
    std::string name, login, password, key, api;
    bool cache;
    std::vector<std::string> args;  // without "-data-dir DIR", which always ends the list
    // What the engine must read as its first input line; empty in the rows whose arguments lack
    // -password-stdin.
    std::string stdinPassword;
    // Has a default, so the rows about other things can leave it out and run with no protection
    // flag.
    runner::Protection protection{};
  };
  // Trimming takes the ends and leaves the middle: "  pass word  " arrives as "pass word". A value
  // that trims to nothing counts as not given, so the password "   " adds no -password-stdin and
  // the api " " adds no -api. With the cache flag set, login and password are dropped even when
  // filled in.
  const Case cases[] = {
      {"everything",
       "bob",
       "s3cret",
       "wg-turn:home",
       "https://api.example",
       false,
       {"-api", "https://api.example", "-login", "bob", "-password-stdin", "-key", "wg-turn:home"},
       "s3cret"},
      {"values are trimmed",
       "  bob ",
       "  pass word  ",
       " k1 ",
       "  https://api.example  ",
       false,
       {"-api", "https://api.example", "-login", "bob", "-password-stdin", "-key", "k1"},
       "pass word"},
      {"cache tunnel drops login and password",
       "bob",
       "s3cret",
       "k1",
       "",
       true,
       {"-cache-tunnel", "-key", "k1"},
       ""},
      {"cache tunnel without key",
       "bob",
       "s3cret",
       "",
       "https://a",
       true,
       {"-api", "https://a", "-cache-tunnel"},
       ""},
      {"empty api adds no -api", "bob", "", "", " ", false, {"-login", "bob"}, ""},
      {"blank password is not given", "bob", "   ", "", "", false, {"-login", "bob"}, ""},
      {"nothing given", "", "", "", "", false, {}, ""},
      {"every protection and DNS choice",
       "bob",
       "",
       "",
       "",
       false,
       {"-login", "bob", "-keep-ipv6", "-strict", "-lan-dns"},
       "",
       {.keepIPv6 = true, .strict = true, .lanDNS = true}},
      {"strict mode with the cache tunnel",
       "",
       "",
       "k1",
       "",
       true,
       {"-cache-tunnel", "-key", "k1", "-strict"},
       "",
       {.strict = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row: waitExits(1) would return at once on the count of an earlier
    // row, and lines().front() would be that row's start line.
    Recorder rec;
    runner::Runner r(rec.statusFn(), rec.logFn(), rec.exitFn(), guitest::scriptImage(kRecordingEngine));
    (void)files::removeIfExists(scratch("stdin"));
    ASSERT_TRUE(r.Start(c.login, c.password, c.key, c.api, c.cache, c.protection));
    ASSERT_TRUE(rec.waitExits(1));

    // Kept apart from the full argument list because the two differ: the engine gets "-state-fd 3"
    // in front, while the start line shown to the user leaves that pair out.
    std::vector<std::string> want = c.args;
    want.push_back("-data-dir");
    want.push_back(dataDir());
    // The states come on a descriptor of their own, named first.
    std::vector<std::string> engineArgv = {"-state-fd", "3"};
    engineArgv.insert(engineArgv.end(), want.begin(), want.end());
    EXPECT_EQ(argvLines(scratch("argv")), engineArgv);
    // The script reads with IFS= and -r and writes without a newline, so spaces and backslashes
    // arrive untouched and the trimming seen here is the runner's. The file was removed before the
    // start, so a row cannot pass on the text of the one before.
    EXPECT_EQ(readFile(scratch("stdin")), c.stdinPassword);
    ASSERT_FALSE(rec.lines().empty());
    // The start line shows the flag -password-stdin but has no place for the password itself,
    // since the list compared here holds arguments alone.
    EXPECT_EQ(rec.lines().front(), "starting " + bin() + " " + str::join(want, " "));
    EXPECT_EQ(r.Status(), "Idle");
  }
}

TEST_F(RunnerTest, PasswordReachesTheEngineOnlyThroughStandardInput) {
  const std::string password = "Pa55-word-7781";
  auto r = make(kConnectingEngine);
  ASSERT_TRUE(r->Start("bob", password, "k1", "", false));
  // The script creates this file after it has read its input and published its states, and then
  // loops. Once the file exists the process is alive and past its use of the password, so its
  // entries under /proc can be read.
  ASSERT_TRUE(guitest::waitUntil([&] { return files::exists(scratch("connected")); }));

  auto pidText = files::read(files::join(guitest::supportDir(), "session.pid"));
  ASSERT_TRUE(pidText);
  const std::string pid = str::trim(*pidText);
  // The kernel separates the arguments in cmdline with NUL bytes. The search runs over a
  // std::string by length, so it does not stop at the first of them.
  auto cmdline = files::read("/proc/" + pid + "/cmdline");
  ASSERT_TRUE(cmdline);
  // Shows that the text read is the command line of the engine with its arguments; without this,
  // the check that the password is absent would also pass on an empty or unrelated text.
  EXPECT_NE(cmdline->find("-password-stdin"), std::string::npos);
  EXPECT_EQ(cmdline->find(password), std::string::npos);
  auto environ = files::read("/proc/" + pid + "/environ");
  ASSERT_TRUE(environ);
  EXPECT_EQ(environ->find(password), std::string::npos);

  // Stop and the exit report come before the log is read, so the searches below cover the whole
  // run, including the lines written while stopping.
  ASSERT_TRUE(r->Stop());
  ASSERT_TRUE(rec_.waitExits(1));
  // The counterpart of the absence checks: the password did reach the engine, unchanged.
  EXPECT_EQ(readFile(scratch("stdin")), password);
  const std::string log = readFile(files::join(guitest::supportDir(), "session.log"));
  EXPECT_NE(log.find("connected via"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  for (const auto& line : rec_.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// Follows one run from Start to Stop and compares the complete list of reported statuses, repeats
// included, then the last log lines.
TEST_F(RunnerTest, FullRunReportsTheStatusWordsInOrder) {
  auto r = make(kConnectingEngine);
  ASSERT_TRUE(r->Start("bob", "pw", "k1", "", false));
  ASSERT_TRUE(rec_.waitStatus("Connected"));
  EXPECT_EQ(r->Status(), "Connected");
  // States and log lines come through two pipes: the connected state may be read before the log
  // line the engine wrote ahead of it. The order of the lines below is the log's own.
  ASSERT_TRUE(guitest::waitUntil([&] {
    auto lines = rec_.lines();
    return !lines.empty() && lines.back().find("connected via") != std::string::npos;
  }));
  ASSERT_TRUE(r->Stop());
  // Stop returns with the status already settled; there is no need to wait for the exit report
  // first.
  EXPECT_EQ(r->Status(), "Idle");
  // The lists are compared after the exit report, because the last "Idle" and the line "process
  // exited" may arrive after Stop has returned.
  ASSERT_TRUE(rec_.waitExits(1));
  // Eleven reports: "Starting…" before any engine state, then one for each state published.
  // "signing in" gives "Authenticating…", the three relay phases give "Starting free-turn…" three
  // times, "bringing tunnel up" gives "DTLS established", and the connected state gives
  // "Connected". "Stopping…" and three times "Idle" follow. Equal statuses in a row are reported
  // again, not merged, so a change that merges them breaks this list.
  const std::vector<std::string> want = {"Starting…",
                                         "Authenticating…",
                                         "Starting free-turn…",
                                         "Starting free-turn…",
                                         "Starting free-turn…",
                                         "DTLS established",
                                         "Connected",
                                         "Stopping…",
                                         "Idle",
                                         "Idle",
                                         "Idle"};
  // The engine's "idle", Stop's own and the watcher's may come in any order; all are "Idle".
  EXPECT_EQ(rec_.statuses(), want);
  auto lines = rec_.lines();
  // Guards the index arithmetic below: size() is unsigned, and with fewer than three lines size()
  // - 3 would wrap round to a huge index.
  ASSERT_GE(lines.size(), 3u);
  // "stopping…" and "process exited" are the runner's own lines, as the script prints neither; the
  // engine's farewell has to land between them.
  EXPECT_EQ(lines[lines.size() - 3], "stopping…");
  EXPECT_EQ(lines[lines.size() - 2], "[cli] shutting down");
  EXPECT_EQ(lines.back(), "process exited");
}

// Shows what a run settles to when nobody asked it to stop. A failed state wins over the exit
// status, whatever that is; without one, exit 0 gives "Idle" and anything else gives "Error" with
// the status or signal as its text.
TEST_F(RunnerTest, ExitSettlingTable) {
  struct Case {
    std::string name, script;
    std::string status, lastError;
    std::string lastLine;  // the last line reported
    bool exitedLine;       // whether a "process exited…" line was emitted
  };
  // Carries both a cause and an error text with different words, so the rows that use it show
  // which of them LastError takes: the error text.
  const std::string failedKey =
      R"(printf '%s\n' '{"state":"failed","cause":"key not found","error":"no keys on the account"}' >&3)";
  // In the two rows with a failed state the engine's own line stays the last one and no "process
  // exited" line follows. With "exit 3" and no such state, the same words serve twice: "exit
  // status 3" as the error and "process exited: exit status 3" as the line.
  const Case cases[] = {
      {"clean exit while connected",
       R"(printf '%s\n' '{"state":"connected","since":1,"tunnel":"wg0","rx":0,"tx":0}' >&3)"
       "\nexit 0",
       "Idle", "", "process exited", true},
      {"failure without a fatal state", "echo 'something odd'\nexit 3", "Error", "exit status 3",
       "process exited: exit status 3", true},
      // The log's words count for nothing: without a failed state, the exit status is all there is.
      {"a fatal line in the log alone",
       "echo '2025/01/02 10:00:00 [cli] error: no keys on the account'\nexit 1", "Error", "exit status 1",
       "process exited: exit status 1", true},
      {"failed state then failure",
       failedKey + "\necho '2025/01/02 10:00:00 [cli] error: no keys on the account'\nexit 1", "Error",
       "no keys on the account", "2025/01/02 10:00:00 [cli] error: no keys on the account", false},
      {"failed state then clean exit", failedKey + "\necho '[cli] error: odd'\nexit 0", "Error",
       "no keys on the account", "[cli] error: odd", false},
      {"killed by a signal", "echo 'about to die'\nkill -KILL $$", "Error", "signal: killed",
       "process exited: signal: killed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    runner::Runner r(rec.statusFn(), rec.logFn(), rec.exitFn(),
                     guitest::scriptImage("#!/bin/sh\n" + c.script + "\n"));
    ASSERT_TRUE(r.Start("bob", "", "", "", false));
    ASSERT_TRUE(rec.waitExits(1));
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.LastError(), c.lastError);
    auto lines = rec.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    int exitedLines = 0;
    // Adds a bool as 0 or 1, so the sum is the number of exit lines. A second exit line would fail
    // the check even where one is expected.
    for (const auto& l : lines) exitedLines += str::startsWith(l, "process exited");
    EXPECT_EQ(exitedLines, c.exitedLine ? 1 : 0);
    // The listener's last word and Status() must agree; a view that follows the reports would
    // otherwise stay on an outdated status.
    EXPECT_EQ(rec.statuses().back(), c.status);
    EXPECT_EQ(rec.exits(), 1);
  }
}

// The engine leaves with status 5, which by the table above would be "Error" with "exit status 5".
// Because Stop was asked for, the run settles to "Idle" instead, with no error text and a plain
// "process exited".
TEST_F(RunnerTest, StoppingSettlesToIdleWhateverTheExitStatus) {
  auto r = make("#!/bin/sh\ntrap 'exit 5' INT\necho up\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(r->Start("", "", "k", "", true));
  // The script prints "up" after it has set its trap. A SIGINT before that point would end the
  // shell by the signal, and the exit status 5 that this test is about would never occur.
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
  // Counted before the refused call: a refusal must report no status, so the number has to be the
  // same afterwards.
  const auto statuses = rec_.statuses().size();
  const auto pid = readFile(files::join(guitest::supportDir(), "session.pid"));
  // Other login and password than the first run, in the same runner. The call fails with an error
  // and touches neither status nor pid file, so the first session goes on.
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
  // Sent without waiting for "Connected", so it can reach the engine at any point of its start;
  // the end is reported all the same, as the second exit of this recorder.
  ASSERT_TRUE(r->Stop());
  ASSERT_TRUE(rec_.waitExits(2));
}

TEST_F(RunnerTest, StopDuringStartStopsTheEngineBeingStarted) {
  // The image is slow to hand out, so Stop arrives while Start is still installing the engine.
  const std::string script = kConnectingEngine;
  // The lambda returns a view into script and holds it by reference, so script is declared before
  // the runner and outlives it.
  runner::Runner r(rec_.statusFn(), rec_.logFn(), rec_.exitFn(), [&script] {
    std::this_thread::sleep_for(300ms);
    return std::string_view(script);
  });
  // A failing ASSERT in here returns from the lambda alone, not from the test. Start is expected
  // to succeed even though a Stop arrives while it is under way.
  std::thread starter([&] { ASSERT_TRUE(r.Start("bob", "pw", "", "", false)); });
  // 50 ms falls well inside the 300 ms the image takes, so no engine process exists yet when Stop
  // is called.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(r.Stop());
  // Joined before the checks, so that Start has finished its work too; a status read earlier could
  // still be one from the middle of the start.
  starter.join();
  EXPECT_EQ(r.Status(), "Idle");
  ASSERT_TRUE(rec_.waitExits(1)) << "the engine that Start launched was stopped";
  EXPECT_FALSE(files::exists(files::join(guitest::supportDir(), "session.pid")));
}

// Follows the two files a run keeps. The log is begun anew with each run; the pid file exists
// while the engine runs and is gone once its end has been reported.
TEST_F(RunnerTest, SessionLogAndPidFile) {
  const std::string logPath = files::join(guitest::supportDir(), "session.log");
  const std::string pidPath = files::join(guitest::supportDir(), "session.pid");
  ASSERT_TRUE(files::mkdirAll(guitest::supportDir(), 0755));
  // Old text under a wider mode, so the checks below show both that the text is replaced and that
  // the mode becomes 0600 in spite of the 0644 found there.
  testing_support::writeFile(logPath, "previous run\n", 0644);
  // CRLF line ends lose the CR; the last line counts without its line end.
  auto r = make(
      "#!/bin/sh\nprintf 'one\\r\\ntwo\\n\\nthree'\nwhile [ ! -e \"$FAKE_DIR/go\" ]; do sleep 0.02; done\n");
  ASSERT_TRUE(r->Start("", "", "", "", false));
  ASSERT_TRUE(guitest::waitUntil([&] { return files::exists(pidPath); }));
  EXPECT_EQ(testing_support::fileMode(pidPath), 0600);
  const std::string pid = str::trim(readFile(pidPath));
  // Exactly the number and one newline, nothing before or after.
  EXPECT_EQ(readFile(pidPath), pid + "\n");
  EXPECT_EQ(readFile("/proc/" + pid + "/comm").substr(0, 4), "zepr") << "the pid file names the engine";
  // The script loops until this file appears. That keeps the engine alive for the checks of the
  // pid file above, and ends it here.
  testing_support::writeFile(scratch("go"), "");
  ASSERT_TRUE(rec_.waitExits(1));

  EXPECT_FALSE(files::exists(pidPath));
  // The printf gives "one\r\n", "two\n", an empty line and "three" without an end. The log has
  // them with plain newlines, keeps the empty line and closes the last one.
  EXPECT_EQ(readFile(logPath), "one\ntwo\n\nthree\n");
  EXPECT_EQ(testing_support::fileMode(logPath), 0600);
  auto lines = rec_.lines();
  // Six lines: the start line, four from the engine (the empty one counts) and "process exited".
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(str::startsWith(lines[0], "starting "));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"one", "two", "", "three", "process exited"}));
}

// Shell that prints `n` times "x" without a line end.
std::string xs(size_t n) {
  // The bytes are made by the shell at run time, so the script stays short even for 3 MiB. tr
  // turns each NUL from /dev/zero into an x. The final newline ends the shell command and is not
  // part of the output, which is why the cases add "echo" to end a line.
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x\n";
}

// Long lines shown by their length, so a failure prints something readable.
std::vector<std::string> summarized(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The size stays in the text, so a long line that lost or gained a byte still differs: 1048576
  // bytes is shown as "<1048576 bytes>".
  for (const auto& l : lines) out.push_back(l.size() > 200 ? "<" + std::to_string(l.size()) + " bytes>" : l);
  return out;
}

// The limit applies to a line without its line end: 1 MiB exactly is delivered, one byte more is
// dropped whole. A dropped line leaves one notice with the listener and nothing in the session
// log, and reading goes on with the next line.
TEST_F(RunnerTest, OverlongLinesAreSkippedAndTheLinesAfterThemStillCount) {
  constexpr size_t MiB = 1024 * 1024;
  const std::string connected = "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect";
  const std::string skipped = "output line longer than 1 MiB skipped";
  struct Case {
    std::string name, script;
    std::vector<std::string> shown;  // what the listeners see between the start line and the exit
    std::string log;                 // the session log, summarized the same way
  };
  // In the first row the prefix of 31 bytes lifts the line to 1048607, past the limit of 1048576.
  // In the CRLF row 1048577 bytes come before the newline, but the last is the CR, which does not
  // count, so the line is kept. Two long lines in a row give two notices, one for each.
  const Case cases[] = {
      {"a relay line cut at 1 MiB plus its prefix, then the connection",
       "echo before\nprintf '2025/01/02 10:00:00 [freeturn] '\n" + xs(MiB) + "echo\necho '" + connected +
           "'\necho after\n",
       {"before", skipped, connected, "after"},
       "before\n" + connected + "\nafter\n"},
      {"2 MiB arriving in many reads",
       "echo before\n" + xs(2 * MiB) + "echo\necho '" + connected + "'\n",
       {"before", skipped, connected},
       "before\n" + connected + "\n"},
      {"two long lines in a row",
       xs(MiB + 1) + "echo\n" + xs(3 * MiB) + "echo\necho '" + connected + "'\n",
       {skipped, skipped, connected},
       connected + "\n"},
      {"exactly 1 MiB is still a line",
       xs(MiB) + "echo\necho after\n",
       {"<1048576 bytes>", "after"},
       "<1048576 bytes>\nafter\n"},
      {"exactly 1 MiB before a CRLF is still a line",
       xs(MiB) + "printf '\\r\\n'\necho after\n",
       {"<1048576 bytes>", "after"},
       "<1048576 bytes>\nafter\n"},
      {"an over-long last line without a line end",
       "echo before\n" + xs(2 * MiB),
       {"before", skipped},
       "before\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    runner::Runner r(rec.statusFn(), rec.logFn(), rec.exitFn(),
                     guitest::scriptImage("#!/bin/sh\n" + c.script));
    ASSERT_TRUE(r.Start("", "", "", "", false));
    ASSERT_TRUE(rec.waitExits(1));
    auto lines = summarized(rec.lines());
    // Makes the range begin() + 1 to end() - 1 below valid; with fewer than two lines it would run
    // backwards.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.shown);
    EXPECT_EQ(lines.back(), "process exited");
    const auto log = readFile(files::join(guitest::supportDir(), "session.log"));
    // Splitting and joining with the same separator gives the text back, final newline included,
    // so just the long lines differ from the file.
    EXPECT_EQ(str::join(summarized(str::split(log, "\n")), "\n"), c.log)
        << "the session log holds the engine's lines only";
    // However long, the log moves no status: "connected via" in it is only shown.
    auto statuses = rec.statuses();
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "Connected"), statuses.end());
    EXPECT_EQ(r.Status(), "Idle");
  }
}

TEST_F(RunnerTest, EngineThatIgnoresTheInterruptIsKilledAndCleanedUpAfter) {
  // The same engine file is then run with -cleanup: it answers as the real engine would.
  auto r = make(
      "#!/bin/sh\n"
      "if [ \"$1\" = -cleanup ]; then echo \"[cli] recovered: $*\"; exit 0; fi\n"
      "trap '' INT\necho stubborn\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(r->Start("", "", "", "", false));
  // The two lines are the start line and "stubborn", which the script prints after its trap is
  // set. From then on SIGINT has no effect on it, so the stop cannot succeed by the interrupt.
  ASSERT_TRUE(guitest::waitUntil([&] { return rec_.lines().size() >= 2; }));
  // Read before Stop, because the pid file is removed when the run ends.
  const std::string pid = str::trim(readFile(files::join(guitest::supportDir(), "session.pid")));
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->Stop());
  auto took = std::chrono::steady_clock::now() - begun;
  // Stop gives the engine about eight seconds to leave by itself before it is killed. The lower
  // bound fails if that grace time gets shorter, and the upper one leaves room for a slow machine.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(r->Status(), "Idle");
  ASSERT_TRUE(rec_.waitExits(1));
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that has not
  // been waited for still exists as a zombie, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the engine is gone";
  const std::string dataDir = files::join(guitest::supportDir(), "data");
  // Polled, because the cleanup run may answer later than Stop and the exit report. The script
  // echoes its arguments, which shows that it was called with -cleanup and the data folder of this
  // session, and without -state-fd.
  EXPECT_TRUE(guitest::waitUntil([&] {
    for (const auto& l : rec_.lines())
      if (l == "[cli] recovered: -cleanup -data-dir " + dataDir) return true;
    return false;
  })) << "the killed engine's leftovers were not cleaned up";
}

// A throw in either of a run's threads (here from a listener, as a broken view or a failed
// allocation would) ends the run, not the panel: status "Error" with the reason, the engine asked
// to stop and gone, the end reported once.
TEST_F(RunnerTest, AThrowInARunsThreadEndsTheRunNotThePanel) {
  // With STAY empty the script ends right after its one line; otherwise it loops until SIGINT, and
  // its trap leaves the file "interrupted" as proof that it was told to stop.
  const char* kEngine = R"SH(#!/bin/sh
trap 'touch "$FAKE_DIR/interrupted"; exit 0' INT
echo "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
[ -n "$STAY" ] || exit 0
while :; do sleep 0.05; done
)SH";
  const struct Case {
    const char* name;
    bool engineStays;  // the engine runs on until it is told to stop
    bool throwOnLine;  // the log listener throws (the output pump's thread)
    bool throwOnExit;  // the exit listener throws (the exit watcher's thread)
  } cases[] = {
      {"output pump, engine running", true, true, false},
      {"exit watcher, engine already gone", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::removeIfExists(scratch("interrupted"));
    ScopedEnv stay;
    // An empty value counts as "do not stay" for the script's -n test. It is set before Start
    // because the engine takes its environment from there.
    stay.set("STAY", c.engineStays ? "1" : "");
    Recorder rec;
    std::atomic<int> exits{0};
    runner::Runner r(
        rec.statusFn(),
        [&](const std::string& line) {
          // Recorded before the throw, so the line is not lost from the test's view. The condition
          // names "connected via" because the start line comes through this listener as well and
          // must pass.
          rec.logFn()(line);
          if (c.throwOnLine && str::contains(line, "connected via"))
            throw std::runtime_error("the view broke");
        },
        [&] {
          // Counted before the throw, so that the failing call itself is included in the number
          // checked below.
          ++exits;
          rec.exitFn()();
          if (c.throwOnExit) throw std::runtime_error("the view broke");
        },
        guitest::scriptImage(kEngine));
    ASSERT_TRUE(r.Start("", "", "", "", false));
    ASSERT_TRUE(rec.waitExits(1));
    // Waited for apart from the exit: in the second case the exit listener is what throws, so
    // "Error" can only be set after the exit was recorded.
    ASSERT_TRUE(rec.waitStatus("Error"));
    EXPECT_EQ(r.Status(), "Error");
    EXPECT_TRUE(str::contains(r.LastError(), "the view broke")) << r.LastError();
    // Present in the first case, where the engine loops and gets SIGINT; absent in the second,
    // where it left on its own before anything was thrown.
    EXPECT_EQ(files::exists(scratch("interrupted")), c.engineStays) << "a running engine is told to stop";
    EXPECT_FALSE(files::exists(files::join(guitest::supportDir(), "session.pid")));
    // Leaves time for a mistaken second exit report to arrive before the count is compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exits.load(), 1);
    // The runner is fit for the next run.
    ASSERT_TRUE(r.Start("", "", "", "", false));
    // The listeners are the same and throw in this run too, so the runner has recovered from the
    // first throw and from a second. The exits add up in one recorder, hence 2.
    ASSERT_TRUE(rec.waitExits(2));
    // By now the second run has ended; Stop on a runner with nothing left to stop still succeeds.
    ASSERT_TRUE(r.Stop());
  }
}

TEST_F(RunnerTest, StartFailures) {
  {
    // The start is refused while the engine is being installed, before the start line is shown or
    // any status set.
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
    // The file begins with neither a known binary header nor "#!", so the install succeeds and it
    // is the exec that fails. Unlike the refusal above, this sets the status to "Error" with the
    // same text that Start returns.
    auto started = r->Start("bob", "pw", "", "", false);
    ASSERT_FALSE(started);
    EXPECT_EQ(r->Status(), "Error");
    EXPECT_EQ(r->LastError(), started.error().message());
    EXPECT_NE(r->LastError().find("exec format error"), std::string::npos) << r->LastError();
    // No engine ran in either block, so no end may be reported to a view waiting for one.
    EXPECT_EQ(rec_.exits(), 0);
  }
}

// Looks at the name itself and does not follow a link. When nothing is there the inode number is
// set to 0, which no real file has here, so a missing file compares as different from whatever is
// installed later.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// Sorted, because a directory is listed in no particular order; the results are compared with
// fixed lists.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Plants something at the engine's path, installs the image over it and checks the end state,
// which is the same in each row: a regular file of this user, mode 0755, with the bytes of the
// image. What varies is whether the file found there stays or is replaced.
TEST_F(RunnerTest, EngineInstallKeepsOnlyTheImageItself) {
  const std::string image = "#!/bin/sh\necho image\n";
  // As long as the image but with other bytes, so a comparison by size alone would wrongly keep
  // it.
  const std::string sameSize = "#!/bin/sh\necho plant\n";
  ASSERT_EQ(sameSize.size(), image.size());
  const std::string target = scratch("target");
  struct Case {
    std::string name;
    std::function<void()> plant;  // what lies at bin/zepra-tunlet before the install
    bool kept;                    // the very same file stays
  };
  // Returns the action for a row to run later, after the folder has been made. The closure copies
  // content, mode and owner, since it outlives this call.
  auto file = [&](const std::string& content, int mode, uid_t owner = 0) {
    return [=, this] {
      testing_support::writeFile(bin(), content, mode);
      // Set again after the write because the mode given at creation is narrowed by the umask:
      // under 022, 0777 would come out as 0755 and the row would test nothing.
      ASSERT_EQ(::chmod(bin().c_str(), mode), 0);
      ASSERT_EQ(::chown(bin().c_str(), owner, owner), 0);
    };
  };
  // The target holds what the row says, even a perfect copy of the image; a link is still not
  // accepted as the engine.
  auto link = [&](const std::string& content) {
    return [=, this] {
      testing_support::writeFile(target, content, 0600);
      ASSERT_EQ(::symlink(target.c_str(), bin().c_str()), 0);
    };
  };
  const Case cases[] = {
      {"nothing yet", [] {}, false},
      {"the image itself", file(image, 0755), true},
      {"the image with a wrong mode gets its mode back", file(image, 0600), true},
      {"the image writable by everyone", file(image, 0777), true},
      {"same size, other bytes", file(sameSize, 0755), false},
      {"another size", file("old engine, longer than the image ......", 0755), false},
      {"the image owned by another user", file(image, 0755, 61234), false},
      {"a link to a copy of the image", link(image), false},
      {"a link to a file of other bytes", link(sameSize), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::removeAll(guitest::supportDir());
    (void)files::removeIfExists(target);
    // Made after the support folder was removed and before the planting, which needs the bin
    // folder to write into.
    ASSERT_TRUE(files::mkdirAll(files::dirName(bin()), 0755));
    c.plant();
    const auto before = lstatOf(bin());
    const std::string targetBefore = files::exists(target) ? readFile(target) : "";

    auto path = runner::ensureCLIBinary(guitest::scriptImage(image));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, bin());
    const auto after = lstatOf(bin());
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_uid, ::geteuid());
    EXPECT_EQ(readFile(bin()), image);
    EXPECT_EQ(testing_support::fileMode(bin()), 0755);
    // The inode number tells a file kept in place from one put there anew, which contents and mode
    // cannot, as both are equal in the end. In "nothing yet" the left side is 0, so the row counts
    // as not kept.
    EXPECT_EQ(before.st_ino == after.st_ino, c.kept);
    EXPECT_EQ(testing_support::fileMode(files::dirName(bin())), 0755);
    EXPECT_EQ(namesIn(files::dirName(bin())), std::vector<std::string>{"zepra-tunlet"})
        << "no temporary file left";
    if (!targetBefore.empty()) {
      EXPECT_EQ(readFile(target), targetBefore) << "a link is replaced, not written through";
    }
  }
}

TEST_F(RunnerTest, PlantedEngineNeverRunsAndNeverSeesThePassword) {
  const std::string image = kRecordingEngine;
  // Same size as the image: records that it ran and what it was given.
  std::string planted = "#!/bin/sh\ncat > \"$FAKE_DIR/stolen\"\n";
  // Padding is the difference less one, and the newline added here is that one, so both sizes come
  // out equal. It needs planted to be shorter than the image at this point, since the subtraction
  // is unsigned. The shell takes a run of # as a comment, so the filler does not change what the
  // script does.
  planted += std::string(image.size() - planted.size() - 1, '#') + "\n";
  ASSERT_EQ(planted.size(), image.size());

  {
    SCOPED_TRACE("planted before the start");
    ASSERT_TRUE(files::mkdirAll(files::dirName(bin()), 0755));
    testing_support::writeFile(bin(), planted, 0755);
    auto r = make(image);
    ASSERT_TRUE(r->Start("bob", "pw-1", "", "", false));
    ASSERT_TRUE(rec_.waitExits(1));
    // The recording image writes "stdin" while the planted script writes "stolen", so these two
    // files tell which of them ran and got the password.
    EXPECT_EQ(readFile(scratch("stdin")), "pw-1") << "the image ran";
    EXPECT_FALSE(files::exists(scratch("stolen")));
  }
  {
    SCOPED_TRACE("swapped in between the install and the start");
    // The start line comes after the install and before the engine runs: the swap happens then.
    Recorder rec;
    auto record = rec.logFn();
    auto swapThenRecord = [&](const std::string& line) {
      if (str::startsWith(line, "starting ")) {
        // Written beside the engine and then renamed over it, so the name changes in one step to a
        // different file of equal size and mode.
        testing_support::writeFile(bin() + ".new", planted, 0755);
        ::rename((bin() + ".new").c_str(), bin().c_str());
      }
      record(line);
    };
    runner::Runner r(rec.statusFn(), swapThenRecord, rec.exitFn(), guitest::scriptImage(image));
    auto started = r.Start("bob", "pw-2", "", "", false);
    // The check made at the install is not enough for this case: the runner compares again right
    // before the launch and fails the start when the file is no longer the installed one.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "installed engine " + bin() + " changed after it was installed; refusing to run it");
    EXPECT_EQ(r.Status(), "Error");
    EXPECT_EQ(r.LastError(), started.error().message());
    // Time for an engine started by mistake to create its file; without the pause the absence
    // check could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(files::exists(scratch("stolen")));
    EXPECT_EQ(rec.exits(), 0);
  }
}

TEST_F(RunnerTest, SupportFoldersMustBeThisUsersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
  constexpr uid_t kOther = 61234;
  // Each case gets its own data home under the scratch folder; the support folder is inside it.
  struct Case {
    // The error texts show which folder is at fault: the support folder, the bin folder inside it,
    // or a folder above them.
    std::string name;
    std::function<void(const std::string& xdg)> prepare;
    std::string error;  // "" for an accepted folder; "%s" stands for the data home
  };
  auto own = [](const std::string& path, uid_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0); };
  auto mode = [](const std::string& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0); };
  auto made = [](const std::string& path) { ASSERT_TRUE(files::mkdirAll(path, 0755)); };
  const std::string tail = "; refusing to run the engine from it";
  // A folder above that others can write to is refused, unless it has the sticky bit (01777),
  // which keeps users from renaming or removing entries they do not own. In the last row the path
  // is a link: the folder it leads to belongs to root but that folder's parent does not, so the
  // error names the parent, "%s.real".
  const Case cases[] = {
      {"fresh", [](const std::string&) {}, ""},
      {"support folder of another user",
       [&](const std::string& x) { made(x + "/zepra-tunlet-gui"), own(x + "/zepra-tunlet-gui", kOther); },
       "support directory %s/zepra-tunlet-gui is owned by uid 61234, not uid 0" + tail},
      {"support folder writable by its group",
       [&](const std::string& x) { made(x + "/zepra-tunlet-gui"), mode(x + "/zepra-tunlet-gui", 0775); },
       "support directory %s/zepra-tunlet-gui is writable by other users" + tail},
      {"support folder is a link",
       [&](const std::string& x) {
         made(x + "/elsewhere");
         ASSERT_EQ(::symlink((x + "/elsewhere").c_str(), (x + "/zepra-tunlet-gui").c_str()), 0);
       },
       "support directory %s/zepra-tunlet-gui is a symbolic link" + tail},
      {"engine folder of another user",
       [&](const std::string& x) {
         made(x + "/zepra-tunlet-gui/bin"), own(x + "/zepra-tunlet-gui/bin", kOther);
       },
       "engine directory %s/zepra-tunlet-gui/bin is owned by uid 61234, not uid 0" + tail},
      {"data home of another user (root only)", [&](const std::string& x) { made(x), own(x, kOther); },
       "%s belongs to uid 61234; refusing to run the engine as root from %s/zepra-tunlet-gui"},
      {"data home writable by everyone, not sticky", [&](const std::string& x) { made(x), mode(x, 0777); },
       "%s is writable by other users; refusing to run the engine as root from %s/zepra-tunlet-gui"},
      {"data home writable by everyone but sticky", [&](const std::string& x) { made(x), mode(x, 01777); },
       ""},
      {"data home through a link into another user's folder",
       [&](const std::string& x) {
         made(x + ".real/share"), own(x + ".real", kOther);
         ASSERT_EQ(::symlink((x + ".real/share").c_str(), x.c_str()), 0);
       },
       "%s.real belongs to uid 61234; refusing to run the engine as root from %s/zepra-tunlet-gui"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder for each row (xdg1, xdg2, …), so the owners, modes and links set up for
    // one row do not carry over to the next.
    const std::string xdg = scratch("xdg" + std::to_string(++n));
    ScopedEnv env("XDG_DATA_HOME", xdg);
    c.prepare(xdg);
    // Remembered before the call: some rows prepare the support folder and some do not, and a
    // refusal must leave either situation as it was.
    const bool existed = files::exists(xdg + "/zepra-tunlet-gui");

    auto path = runner::ensureCLIBinary(guitest::scriptImage("#!/bin/sh\n"));
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(testing_support::fileMode(xdg + "/zepra-tunlet-gui"), 0755);
      continue;
    }
    ASSERT_FALSE(path);
    std::string want = c.error;
    // Fills in the data home at each "%s", one per turn, until none is left; a message may hold
    // two. It relies on the path itself not containing "%s", or the loop would not end.
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, xdg);
    EXPECT_EQ(path.error().message(), want);
    EXPECT_FALSE(files::exists(xdg + "/zepra-tunlet-gui/bin/zepra-tunlet")) << "nothing was installed";
    EXPECT_EQ(files::exists(xdg + "/zepra-tunlet-gui"), existed) << "nothing was created as root";
  }
}

TEST_F(RunnerTest, SessionLogNeverWritesThroughALink) {
  // A root-only file that a link at session.log points to.
  const std::string target = scratch("root-only");
  const std::string logPath = files::join(guitest::supportDir(), "session.log");
  // Whatever lies at the name is taken away first, as a user who could write the folder would.
  auto plantLink = [&] {
    ASSERT_TRUE(files::removeIfExists(logPath));
    ASSERT_EQ(::symlink(target.c_str(), logPath.c_str()), 0);
  };
  struct Case {
    std::string name;
    bool beforeStart;  // else planted while the start is under way, once the old log is gone
  };
  for (const Case& c : {Case{"planted before the start", true}, Case{"planted during the start", false}}) {
    SCOPED_TRACE(c.name);
    (void)files::removeAll(guitest::supportDir());
    // Written afresh for each case, so the comparison after the run starts from known text.
    testing_support::writeFile(target, "precious\n", 0600);
    ASSERT_TRUE(files::mkdirAll(guitest::supportDir(), 0755));
    if (c.beforeStart) plantLink();
    Recorder rec;
    auto record = rec.logFn();
    auto plantThenRecord = [&](const std::string& line) {
      // The start line serves as the moment to act: it is reported from within Start, before the
      // engine has run, so the link is in place when the first output line arrives.
      if (!c.beforeStart && str::startsWith(line, "starting ")) plantLink();
      record(line);
    };
    runner::Runner r(rec.statusFn(), plantThenRecord, rec.exitFn(),
                     guitest::scriptImage("#!/bin/sh\necho one\necho two\n"));
    ASSERT_TRUE(r.Start("", "", "", "", false));
    ASSERT_TRUE(rec.waitExits(1));
    // The main check for both cases: nothing the engine printed went through the link into the
    // file it points to.
    EXPECT_EQ(readFile(target), "precious\n");
    // The listeners get the engine's lines and its end in both cases, so a log that cannot be
    // written does not hold up the run.
    auto lines = rec.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"one", "two", "process exited"}));
    // A link planted before the start is replaced by a regular log, which can be checked here. For
    // one planted during the start, the test asks no more than that the target is untouched and
    // the run complete.
    if (c.beforeStart) {
      EXPECT_TRUE(S_ISREG(lstatOf(logPath).st_mode));
      EXPECT_EQ(readFile(logPath), "one\ntwo\n");
      EXPECT_EQ(testing_support::fileMode(logPath), 0600);
    }
    // In both cases the pid file is gone after the run and no temporary file stays behind.
    EXPECT_EQ(namesIn(guitest::supportDir()), (std::vector<std::string>{"bin", "session.log"}));
  }
}

TEST_F(RunnerTest, SupportDirectoryFollowsXdgDataHome) {
  // HOME must be set at this point, as a std::string cannot be made from a null pointer.
  const std::string home = std::getenv("HOME");
  {
    ScopedEnv env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(runner::supportDir().value(), home + "/.local/share/zepra-tunlet-gui");
    // Asking for the path also creates the folder, along with the parents it lacks.
    EXPECT_TRUE(files::isDir(home + "/.local/share/zepra-tunlet-gui"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the XDG rules for base directories ask, and the
    // folder falls back to the one under HOME; otherwise it would depend on the current directory.
    ScopedEnv env("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(runner::supportDir().value(), home + "/.local/share/zepra-tunlet-gui");
  }
  {
    ScopedEnv env("XDG_DATA_HOME", dir_ / "xdg");
    EXPECT_EQ(runner::supportDir().value(), dir_ / "xdg/zepra-tunlet-gui");
  }
  {
    // An empty HOME counts as undefined. XDG_DATA_HOME is unset as well, since an absolute path
    // there would give a folder without needing HOME.
    ScopedEnv env("HOME", "");
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    auto dir = runner::supportDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "$HOME is not defined");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the first test, because the support folder, and so what SetUp deletes, is found
  // through the environment.
  guitest::isolateEnvironment(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
