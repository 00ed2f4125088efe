// The engine as a black box: command line, exit statuses, streams and the start-up lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/flags.h"
#include "base/connstate.h"
#include "base/fdio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "support/testing.h"

namespace {

using testing_support::logMessages;
using testing_support::runEngine;

class EngineCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files::mkdirAll(tmp / "bin", 0755));
    ASSERT_TRUE(files::mkdirAll(tmp / "home", 0755));
    // A script that only exits with 0 is enough for the start-up check to report wg-quick as the
    // backend, so the real tools are not needed.
    testing_support::writeScript(tmp / "bin/wg-quick", "exit 0");
  }
  // An environment in which only our fake wg-quick can be found and nothing outside tmp is used.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // The two data directory variables are given as empty, which counts as not set when the
    // directory is resolved.
    std::vector<std::string> e = {"PATH=" + (tmp / "bin"), "HOME=" + (tmp / "home"),
                                  "ZEPRA_TUNLET_DATA_DIR=", "ZEPRA_DATA_DIR="};
    // Extra entries follow the defaults and may repeat a name, such as PATH. Tests that pass a
    // repeated name rely on the later entry taking effect.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  files::TempDir tmp{"engine-cli"};
};

// What one run left behind. The status stays -1 when the pipe or the engine could not be made, so
// a test that expects a real exit status fails instead of passing by accident.
struct StatesRun {
  int status = -1;
  std::string out;
  std::vector<conn::State> states;
  // Lines that are no valid state are kept apart, so a test can show that nothing else was written
  // to the descriptor.
  std::vector<std::string> undecodable;
};

// The engine with a pipe as its descriptor 3, named by -state-fd.
StatesRun runWithStates(std::vector<std::string> args, const std::vector<std::string>& env) {
  StatesRun run;
  int fds[2];
  if (!fdio::makePipe(fds)) return run;
  // The program and the descriptor option go in front, so the caller passes just the options of
  // its own case.
  args.insert(args.begin(), {testing_support::engineBinary(), "-state-fd", "3"});
  // The child gets the write end as number 3. The parent closes its own copy straight after the
  // spawn, or reading the other end would never reach end of file.
  auto engine =
      proc::spawn({.argv = args, .env = env, .out = proc::Output::Pipe, .pass = proc::PassedFd{fds[1], 3}});
  ::close(fds[1]);
  if (!engine) {
    ::close(fds[0]);
    return run;
  }
  // The output is read to its end before waiting, since an engine blocked on a full pipe would
  // never exit. The states are read after that, which relies on the few short lines of a run
  // fitting into the pipe's buffer.
  run.out = proc::readAll((*engine)->outputFd());
  run.status = (*engine)->wait().code;
  for (const auto& line : str::split(proc::readAll(fds[0]), "\n")) {
    // The newline that ends the last state leaves an empty piece after the split, which is not a
    // state.
    if (line.empty()) continue;
    if (auto state = conn::decode(line)) {
      run.states.push_back(*state);
    } else {
      run.undecodable.push_back(line);
    }
  }
  ::close(fds[0]);
  return run;
}

TEST_F(EngineCli, VersionWinsOverEverythingAndTouchesNothing) {
  // The other options would select a data directory, so its absence afterwards shows that the
  // version is printed before they are acted on.
  auto run = runEngine({"-version", "-cache-tunnel", "-data-dir", tmp / "data"}, env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "zepra-tunlet " + settings::buildVersion() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(files::exists(tmp / "data"));
}

TEST_F(EngineCli, NoModeShowsUsageOnStandardError) {
  const std::string usage = app::noModeUsage() + app::flagList(settings::defaultAPIBase());
  // A key of blanks counts as no key, and a data directory on its own does not select a mode, so
  // all three command lines end in the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-key", "   "}, {"-data-dir", "/x"}}) {
    auto run = runEngine(args, env());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, usage);
    EXPECT_EQ(run.out, "") << "the WireGuard check must not run without a mode";
  }
}

TEST_F(EngineCli, MalformedCommandLineAndHelp) {
  // The heading for a rejected command line names the binary by the path it was started with; the
  // help text begins differently.
  const std::string usage =
      "Usage of " + testing_support::engineBinary() + ":\n" + app::flagList(settings::defaultAPIBase());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Rejected command lines give the reason, then the usage, with status 2. A request for help
  // gives its text without a reason and status 0, also when other options follow. In the first row
  // the unknown option is reported and the valid ones after it change nothing.
  const std::vector<Case> cases = {
      {{"-bogus", "-login", "x"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-login"}, 2, "flag needs an argument: -login\n" + usage},
      {{"-no-update=maybe"}, 2, "invalid boolean value \"maybe\" for -no-update: parse error\n" + usage},
      {{"-password", "x", "-password-stdin"},
       2,
       "-password and -password-stdin cannot be used together\n" + usage},
      {{"-status", "-disconnect"}, 2, "choose one of -status, -connect, -disconnect and -daemon\n" + usage},
      {{"-connect", "-daemon"}, 2, "choose one of -status, -connect, -disconnect and -daemon\n" + usage},
      {{"-status", "-login", "x"},
       2,
       "-login, -password-stdin, -key, -cache-tunnel, -keep-ipv6, -strict, -lan-dns and "
       "-reconnect-after-restart go "
       "with -connect\n" +
           usage},
      {{"-status", "-reconnect-after-restart"},
       2,
       "-login, -password-stdin, -key, -cache-tunnel, -keep-ipv6, -strict, -lan-dns and "
       "-reconnect-after-restart go "
       "with -connect\n" +
           usage},
      {{"-disconnect", "-strict"},
       2,
       "-login, -password-stdin, -key, -cache-tunnel, -keep-ipv6, -strict, -lan-dns and "
       "-reconnect-after-restart go "
       "with -connect\n" +
           usage},
      {{"-connect", "-login", "x", "-password", "pw"},
       2,
       "-connect takes the password from -password-stdin, never as an argument\n" + usage},
      {{"-json"}, 2, "-json goes with -status, -connect or -disconnect\n" + usage},
      {{"-h"}, 0, app::noModeUsage() + app::flagList(settings::defaultAPIBase())},
      {{"-help", "-login", "x"}, 0, app::noModeUsage() + app::flagList(settings::defaultAPIBase())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = runEngine(c.args, env());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Log lines go to standard output, so an empty one shows that the command line is rejected
    // before the start-up checks log anything.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(EngineCli, StartUpLinesNameTheToolsAndTheDataDirectory) {
  // The double and the trailing slash are there to be cleaned: a//b/ must appear in the log as
  // a/b.
  auto run = runEngine({"-key", "svc:k", "-data-dir", (tmp / "a") + "//b/"}, env());
  auto lines = logMessages(run.out);
  // More lines may follow, as this run has no cached tunnel to use. The assertion keeps the two
  // lookups below within the list.
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "[cli] system WireGuard OK backend=wg-quick wg-quick=" + (tmp / "bin/wg-quick"));
  EXPECT_EQ(lines[1], "[cli] zepra-tunlet " + settings::buildVersion() + " data-dir=" + (tmp / "a/b"));
  EXPECT_FALSE(files::exists(tmp / "a")) << "an offline run with nothing cached keeps nothing";
}

TEST_F(EngineCli, DataDirectoryFromTheSecondVariableWhenTheFirstIsBlank) {
  // No -data-dir is given, because a flag would win over both variables. The three spaces make the
  // first one blank, so the second decides.
  auto run =
      runEngine({"-key", "k"}, env({"ZEPRA_TUNLET_DATA_DIR=   ", "ZEPRA_DATA_DIR=" + (tmp / "second")}));
  auto lines = logMessages(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[1], "[cli] zepra-tunlet " + settings::buildVersion() + " data-dir=" + (tmp / "second"));
}

TEST_F(EngineCli, UncreatableDataDirectoryIsOneFatalLine) {
  // A regular file as the parent makes the directory impossible to create even for root.
  testing_support::writeFile(tmp / "plain", "x");
  auto run = runEngine({"-key", "k", "-data-dir", tmp / "plain/data"}, env());
  EXPECT_EQ(run.status, 1);
  auto lines = logMessages(run.out);
  // The first line is the passed WireGuard check and the second the error. The line with version
  // and data directory is missing, since there is no directory to name.
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[1], "[cli] error: create data dir " + (tmp / "plain/data") + ": mkdir " + (tmp / "plain") +
                          ": not a directory");
}

TEST_F(EngineCli, MissingWireGuardStopsBeforeAnythingElse) {
  // PATH leads to the empty home directory, so no wg-quick is found. The whole log is compared,
  // which also shows that the version line is not reached.
  auto run = runEngine({"-key", "k", "-data-dir", tmp / "data"}, env({"PATH=" + (tmp / "home")}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(logMessages(run.out),
            (std::vector<std::string>{"[cli] error: system WireGuard not found",
                                      "For automatic connect: apt install wireguard-tools (Debian, Ubuntu; "
                                      "elsewhere the distribution's wireguard-tools package)"}));
  EXPECT_FALSE(files::exists(tmp / "data"));
}

// An address that is no http(s) URL is refused before anything is sent or kept: without a scheme
// it would go out as https to whatever the text names, and end as a puzzling transport error.
TEST_F(EngineCli, APIAddressWithoutAnHttpSchemeIsRefused) {
  const std::string begin =
      ": the panel API address must begin with https:// (or http:// for a panel on this machine)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8443", "-api \"127.0.0.1:8443\"" + begin},
      {"panel.example.com/api", "-api \"panel.example.com/api\"" + begin},
      {"ftp://panel.example.com", "-api \"ftp://panel.example.com\"" + begin},
      {"https://", "-api \"https://\": the panel API address names no host"},
      {"http:///path", "-api \"http:///path\": the panel API address names no host"},
  };
  for (const auto& [api, text] : cases) {
    SCOPED_TRACE(api);
    auto run =
        runEngine({"-login", "alice", "-password", "pw", "-api", api, "-data-dir", tmp / "data"}, env());
    EXPECT_EQ(run.status, 1);
    auto lines = logMessages(run.out);
    // The WireGuard and version lines come first, so the address is checked after them but before
    // the data directory is created.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[2], "[cli] error: " + text);
    EXPECT_FALSE(files::exists(tmp / "data"));
  }
  // The scheme may be in capitals, and a port and a path are allowed. The function is called
  // directly here, because a run of the engine would go on to contact these addresses.
  for (const std::string api : {"HTTPS://panel.example.invalid", "http://127.0.0.1:1/base/"}) {
    SCOPED_TRACE(api);
    EXPECT_TRUE(app::checkAPIBase(api));
  }
}

// -password-stdin at a terminal asks for the password and does not show it; a Ctrl+C at the prompt
// gives the terminal its echo back.
TEST_F(EngineCli, PasswordAtATerminalIsPromptedForWithoutEcho) {
  // Runs the engine through a Python helper that gives it a terminal. The helper's own options
  // stand before "--" and the engine's command line after it. The helper prints a JSON report of
  // what the terminal showed, whether the prompt came, the exit status and whether echo was on at
  // the end.
  auto atTerminal = [&](std::vector<std::string> options) {
    proc::Options opts;
    opts.argv = {"/usr/bin/python3", testing_support::sourceDir() + "/tests/support/pty_run.py"};
    opts.argv.insert(opts.argv.end(), options.begin(), options.end());
    opts.argv.insert(opts.argv.end(), {"--", testing_support::engineBinary(), "-password-stdin", "-login",
                                       "alice", "-api", "https://127.0.0.1:1", "-data-dir", tmp / "data"});
    opts.env = proc::environWith(env());
    opts.out = proc::Output::Pipe;
    auto run = proc::run(opts);
    EXPECT_TRUE(run && run->status.ok()) << (run ? run->output : run.error().message());
    auto report = run ? jsonx::parse(run->output) : Result<jsonx::Json>(fail("no run"));
    EXPECT_TRUE(report) << (run ? run->output : "");
    // A failed run gives an empty object, so the lookups below fall back to values such as false
    // and -1, which the expectations reject.
    return report ? *report : jsonx::Json::object();
  };

  auto typed = atTerminal({"--answer", "s3cret-pw"});
  const std::string shown = typed.value("shown", "");
  EXPECT_TRUE(typed.value("prompted", false)) << shown;
  // The line break must follow the prompt directly, since echoed characters would stand between
  // the two.
  EXPECT_TRUE(str::startsWith(shown, "Password: \r\n")) << shown;
  EXPECT_EQ(shown.find("s3cret-pw"), std::string::npos) << "the password was echoed: " << shown;
  EXPECT_NE(shown.find("[cli] system WireGuard OK"), std::string::npos)
      << "the run went on online: " << shown;
  // Status 1 comes from the online run failing at an address where no panel answers, so the
  // password was accepted and used.
  EXPECT_EQ(typed.value("status", -1), 1);
  EXPECT_TRUE(typed.value("echo", false));

  auto interrupted = atTerminal({"--signal"});
  EXPECT_TRUE(interrupted.value("prompted", false));
  // An interrupt at the prompt counts as an orderly end, with the same status 0 as a signal at any
  // other input wait tested below.
  EXPECT_EQ(interrupted.value("status", -1), 0);
  EXPECT_TRUE(interrupted.value("echo", false)) << "the terminal was left without echo";
  EXPECT_NE(interrupted.value("shown", "").find("[cli] signal interrupt — shutting down"), std::string::npos);
}

TEST_F(EngineCli, PasswordFromStandardInputSelectsTheOnlineMode) {
  // An empty first line is no password: no mode.
  auto none = runEngine({"-password-stdin"}, env(), "\nsecond line\n");
  // Status 2 is the usage exit. Only the first line counts, so the text on the second is not taken
  // as the password.
  EXPECT_EQ(none.status, 2);
  // A password alone selects the online mode; the start-up lines follow and the password shows nowhere.
  auto online = runEngine({"-password-stdin", "-data-dir", tmp / "data"}, env(), "  s3cret-pw \r\n");
  EXPECT_NE(online.status, 2);
  EXPECT_NE(online.out.find("[cli] system WireGuard OK"), std::string::npos) << online.out;
  // The password is searched for without the spaces around it, so it would be found whether or not
  // they had been trimmed.
  EXPECT_EQ(online.out.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(online.err.find("s3cret-pw"), std::string::npos);
}

// Whoever runs the engine learns from its state descriptor why a run failed, as a cause: no reader
// has to find it again in the text of a log line, and nothing of the log comes on that descriptor.
TEST_F(EngineCli, AFailedRunPublishesItsCauseOnTheStateDescriptor) {
  using conn::Cause;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Cause cause;
  };
  // The rows fail at different points: the tool check, the lookup of a cached key, the missing
  // credentials, the check of the address and the connection itself. Port 1 on the local machine
  // normally has no listener, so the last one fails without a network.
  const std::vector<Case> cases = {
      {"no WireGuard", {"-key", "k"}, {"PATH=" + (tmp / "home")}, Cause::WireGuardMissing},
      {"key not cached", {"-key", "svc:k"}, {}, Cause::KeyNotFound},
      {"no password and no session", {"-login", "alice"}, {}, Cause::PasswordNeeded},
      {"panel address without a scheme",
       {"-login", "alice", "-password", "pw", "-api", "panel.example"},
       {},
       Cause::InvalidSettings},
      {"panel unreachable",
       {"-login", "alice", "-password", "pw", "-api", "https://127.0.0.1:1"},
       {},
       Cause::PanelUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's entries take the place of the fixture's of the same name.
    auto all = env();
    auto entries = c.env;
    // Each case gets a data directory of its own, so a session or cache left by one cannot change
    // the cause reported by another.
    entries.push_back("ZEPRA_TUNLET_DATA_DIR=" + (tmp / c.name));
    for (const auto& entry : entries) {
      // The equals sign is kept in the name, so "PATH=" matches that variable alone and not a
      // longer name that begins the same way. Replacing the entry matters because this list goes
      // to the spawn call as it is, and a repeated name would leave open which one counts.
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(all, [&](const std::string& e) { return e.starts_with(name); });
      all.push_back(entry);
    }
    auto run = runWithStates(c.args, all);
    EXPECT_EQ(run.status, 1) << run.out;
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(run.undecodable.empty()) << run.undecodable.front();
    // Even a run that fails at its first check publishes the connecting state before the failure,
    // so there are exactly two.
    ASSERT_EQ(run.states.size(), 2u) << run.out;
    EXPECT_EQ(run.states[0], conn::State{conn::Connecting{conn::Phase::SigningIn}});
    // get_if gives null when the second state is of another kind, which the assertion must catch
    // before the cause is read.
    const auto* failed = std::get_if<conn::Failed>(&run.states[1]);
    ASSERT_NE(failed, nullptr) << conn::encode(run.states[1]);
    EXPECT_EQ(conn::causeName(failed->cause), conn::causeName(c.cause)) << failed->error;
    // An error may span several lines, as the one for missing WireGuard does with its install
    // hint. Only its first line follows the "[cli] error: " prefix in the log.
    EXPECT_NE(run.out.find("[cli] error: " + str::split(failed->error, "\n").front()), std::string::npos)
        << run.out;
  }
}

TEST_F(EngineCli, StateDescriptorMustBeAnOpenOneBesideTheStandardStreams) {
  // 1 and 2 are standard streams, x and 3x are not whole numbers, -4 is negative, and 77 is a
  // valid number that is not open in the engine.
  for (const std::string value : {"1", "2", "x", "3x", "-4", "77"}) {
    SCOPED_TRACE(value);
    auto run = runEngine({"-key", "k", "-state-fd", value}, env());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("-state-fd " + value), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// A closed terminal (SIGHUP) or Ctrl+\\ (SIGQUIT) ends the run like Ctrl+C: with the teardown and
// status 0. SIGUSR1 and SIGUSR2 change nothing.
TEST_F(EngineCli, HangupAndQuitEndTheRunCleanlyAndUserSignalsAreIgnored) {
  const std::vector<std::pair<int, std::string>> cases = {
      {SIGHUP, "hangup"}, {SIGQUIT, "quit"}, {SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    // Waiting for the password on standard input, which stays open.
    auto engine =
        proc::spawn({.argv = {testing_support::engineBinary(), "-password-stdin", "-data-dir", tmp / "data"},
                     .env = env(),
                     .in = proc::Input::Pipe,
                     .out = proc::Output::Pipe});
    ASSERT_TRUE(engine);
    // The engine needs time to set up its signal handling. A signal that came earlier would have
    // its default action and kill the process.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill((*engine)->pid(), SIGUSR1);
    ::kill((*engine)->pid(), SIGUSR2);
    // No status within 300 ms means the engine still runs. By default either user signal would
    // have ended it, and the wait also gives it time to act on them before the next signal.
    EXPECT_FALSE((*engine)->waitFor(std::chrono::milliseconds(300))) << "a user signal ended the engine";
    ::kill((*engine)->pid(), sig);
    auto status = (*engine)->waitFor(std::chrono::seconds(5));
    std::string out = proc::readAll((*engine)->outputFd());
    ASSERT_TRUE(status) << out;
    // The text form tells a normal exit from a death by signal.
    EXPECT_EQ(status->text(), "exit status 0") << out;
    // The shutdown line stands alone, because the password is awaited before the start-up lines
    // are logged.
    EXPECT_EQ(logMessages(out), std::vector<std::string>{"[cli] signal " + name + " — shutting down"});
  }
}

}  // namespace
