#include "app/engine.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app/flags.h"
#include "app/headstart.h"
#include "app/prepare.h"
#include "app/publish.h"
#include "app/run.h"
#include "app/shutdown.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/safepath.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/terminal.h"
#include "base/trust.h"
#include "daemon/client.h"
#include "daemon/server.h"
#include "datadir/datadir.h"
#include "freeturn/ensure.h"
#include "keycache/keycache.h"
#include "runstate/runstate.h"
#include "wireguard/check.h"

namespace app {
namespace {

void writeStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The first line of standard input without its line end. A termination signal ends the wait. At
// a terminal the user is asked for it, and what they type is not shown.
std::string readPasswordLine() {
  const bool atTerminal = term::isTerminal(STDIN_FILENO);
  std::optional<term::EchoOff> quiet = atTerminal ? term::EchoOff::on(STDIN_FILENO) : std::nullopt;
  if (atTerminal) writeStderr("Password: ");
  std::string line;
  for (;;) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pfd, 1, 100) == 0) {
      if (receivedSignal() != 0) {
        quiet.reset();  // the shutdown ends the process: the terminal gets its echo back first
        if (atTerminal) writeStderr("\n");
      }
      shutdownIfSignalled();
      continue;
    }
    char c;
    if (::read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The Enter was not echoed: end the prompt's line, so the log starts on a line of its own.
  if (quiet) writeStderr("\n");
  return line;
}

// The data directory is this process's until it ends: held before recovery looks at it, so that
// two engines started together never both undo, or both own, the same system changes.
void lockDataDir(const std::string& dataDir) {
  static std::optional<runstate::DataDirLock> held;
  auto lock = runstate::LockDataDir(dataDir);
  if (!lock) fatal(lock.error());
  held.emplace(std::move(*lock));
}

runstate::Trusted trustedForRecovery(const std::string& dataDir, const wireguard::Tools& tools) {
  return runstate::Trusted{tools, freeturn::ClientPath(dataDir)};
}

// Undoes what a killed engine left in this data directory before this run changes anything; a
// record whose engine still runs means another engine owns the system's routes right now.
void recoverAfterCrash(const std::string& dataDir, const wireguard::Tools& tools) {
  lockDataDir(dataDir);
  auto recovery = runstate::Recover(dataDir, trustedForRecovery(dataDir, tools));
  if (recovery.otherEngine != 0) {
    fatal(Error("another engine is running (pid " + std::to_string(recovery.otherEngine) + ")"));
  }
  if (recovery.damaged) runstate::SetAsideDamaged(dataDir);
}

// Takes the data directory for this run on its first use: creates it when it is not there yet,
// holds it, and undoes what a killed engine left in it. Later calls do nothing.
void claimDataDir(const std::string& dataDir, const wireguard::Tools& tools) {
  static bool claimed = false;
  if (claimed) return;
  claimed = true;
  if (auto created = datadir::Create(dataDir); !created) fatal(created.error());
  recoverAfterCrash(dataDir, tools);
}

// -cleanup: the recovery alone. Status 0 when there was nothing to do or every step worked.
int cleanupOnly(const Flags& flags) {
  auto located = datadir::Locate(flags.dataDir);
  if (!located) fatal(located.error());
  // A directory that is not there holds no record of a run: nothing to undo, nothing to create.
  if (!files::isDir(*located)) {
    logf("[cli] cleanup: nothing left behind in {}", *located);
    return 0;
  }
  auto dataDir = datadir::Create(*located);
  if (!dataDir) fatal(dataDir.error());
  // Without WireGuard tools there is no tunnel to take down, but routes and the relay still go.
  auto tools = wireguard::CheckInstalled();
  lockDataDir(*dataDir);
  auto recovery =
      runstate::Recover(*dataDir, trustedForRecovery(*dataDir, tools.value_or(wireguard::Tools{})));
  if (recovery.otherEngine != 0) {
    logf("[cli] error: another engine is running (pid {})", recovery.otherEngine);
    return 1;
  }
  if (!recovery.found) logf("[cli] cleanup: nothing left behind in {}", *dataDir);
  return recovery.ok ? 0 : 1;
}

// -list-keys: what the last sign-in saved, without signing in; nothing is created or locked.
int listCachedKeys(const Flags& flags) {
  auto dataDir = datadir::Locate(flags.dataDir);
  if (!dataDir) fatal(dataDir.error());
  std::printf("%s\n",
              jsonx::encodeCompact(keycache::SavedKeysJson(*dataDir, str::trim(flags.login))).c_str());
  std::fflush(stdout);
  return 0;
}

// -daemon: the sign-in fields come with each connect request, never on the service's command line.
int serveControl(const Flags& flags, const std::string& defaultAPI, const std::string& usage) {
  if (flags.passwordGiven || flags.passwordStdin || !str::trim(flags.login).empty() ||
      !str::trim(flags.key).empty()) {
    writeStderr("-daemon takes no -login, -password or -key: each connect request brings them\n" + usage);
    return 2;
  }
  std::vector<std::string> runFlags;
  auto pass = [&](const char* name, const std::string& value) {
    if (!str::trim(value).empty()) runFlags.insert(runFlags.end(), {name, value});
  };
  if (str::trim(flags.api) != defaultAPI) pass("-api", flags.api);
  pass("-freeturn", flags.freeturn);
  pass("-freeturn-version", flags.freeturnVersion);
  pass("-listen", flags.listen);
  pass("-service", flags.service);
  if (flags.noUpdate) runFlags.push_back("-no-update");
  return service::RunService(service::Options{.socketPath = flags.control,
                                              .controlGroup = flags.controlGroup,
                                              .dataDir = flags.dataDir,
                                              .runFlags = std::move(runFlags)});
}

// -status, -connect, -disconnect: a client of the running service, with no rights of its own.
int commandService(Flags& flags, const std::string& defaultAPI, const std::string& usage) {
  const int commands = int(flags.status) + int(flags.connect) + int(flags.disconnect) + int(flags.daemon);
  if (commands > 1) {
    writeStderr("choose one of -status, -connect, -disconnect and -daemon\n" + usage);
    return 2;
  }
  const bool connectFields = flags.passwordGiven || flags.passwordStdin || !str::trim(flags.login).empty() ||
                             !str::trim(flags.key).empty() || flags.cacheTunnel || flags.keepIPv6 ||
                             flags.strict || flags.lanDNS || flags.reconnectAfterRestart;
  if (!flags.connect && connectFields) {
    writeStderr(
        "-login, -password-stdin, -key, -cache-tunnel, -keep-ipv6, -strict, -lan-dns and "
        "-reconnect-after-restart go "
        "with -connect\n" +
        usage);
    return 2;
  }
  // Every user can read another's argument vector: the password comes on standard input.
  if (flags.passwordGiven) {
    writeStderr("-connect takes the password from -password-stdin, never as an argument\n" + usage);
    return 2;
  }
  service::ClientOptions options{.command = flags.status    ? service::Command::Status
                                            : flags.connect ? service::Command::Connect
                                                            : service::Command::Disconnect,
                                 .socketPath = flags.control,
                                 .controlGroup = flags.controlGroup,
                                 .json = flags.json};
  if (flags.connect) {
    const std::string api = str::trim(flags.api);
    options.connect = service::ConnectRequest{
        .login = str::trim(flags.login),
        .password = flags.passwordStdin ? str::trim(readPasswordLine()) : std::string(),
        .key = str::trim(flags.key),
        // The service's own -api holds unless the user named another panel.
        .api = api == defaultAPI ? std::string() : api,
        .cacheTunnel = flags.cacheTunnel,
        .keepIPv6 = flags.keepIPv6,
        .strict = flags.strict,
        .lanDNS = flags.lanDNS,
        .reconnectAfterRestart = flags.reconnectAfterRestart};
  }
  return service::RunClient(options, stdout, stderr);
}

// A run for the service: root runs nothing, and keeps nothing, where another user could change it,
// neither a program it starts nor one that those start by name.
void enterServiceRun(const std::string& dataDir) {
  safepath::keepRootOnlyDirectories();
  proc::requireRootOwnedPrograms();
  if (auto safe = trust::rootOnly(dataDir); !safe) fatal(wrap("data directory", safe.error()));
}

}  // namespace

int runEngine(const std::string& program, const std::vector<std::string>& args) {
  heap::keepLargeBuffersApart();
  const std::string defaultAPI = settings::defaultAPIBase();
  auto parsed = parseFlags(args, defaultAPI);
  const std::string usage = "Usage of " + program + ":\n" + flagList(defaultAPI);
  switch (parsed.outcome) {
    case ParseOutcome::Help:
      // The same text as a command line without a mode: the three ways to run come first.
      writeStderr(noModeUsage() + flagList(defaultAPI));
      return 0;
    case ParseOutcome::Malformed:
      writeStderr(parsed.message + "\n" + usage);
      return 2;
    case ParseOutcome::Ok:
      break;
  }
  Flags& flags = parsed.flags;
  if (flags.version) {
    std::printf("zepra-tunlet %s\n", settings::buildVersion().c_str());
    std::fflush(stdout);
    return 0;
  }
  if (!flags.stateFd.empty()) {
    if (auto taken = publishStatesTo(str::trim(flags.stateFd)); !taken) {
      writeStderr(taken.error().message() + "\n" + usage);
      return 2;
    }
  }
  // From here on a signal must end the run through its teardown. Before, there is nothing to undo,
  // and a question answered at once (-version, -help, a malformed command line) starts no thread.
  catchTerminationSignals();
  if (flags.installDaemon) return service::InstallDaemon();
  if (flags.status || flags.connect || flags.disconnect) return commandService(flags, defaultAPI, usage);
  if (flags.json) {
    writeStderr("-json goes with -status, -connect or -disconnect\n" + usage);
    return 2;
  }
  if (flags.daemon) return serveControl(flags, defaultAPI, usage);
  if (flags.passwordStdin && flags.passwordGiven) {
    writeStderr("-password and -password-stdin cannot be used together\n" + usage);
    return 2;
  }
  if (flags.passwordStdin) flags.password = readPasswordLine();
  if (flags.serviceRun) enterServiceRun(flags.dataDir);

  if (flags.cleanup) return cleanupOnly(flags);
  if (flags.listKeys) return listCachedKeys(flags);

  const std::string login = str::trim(flags.login);
  const std::string password = str::trim(flags.password);
  const std::string key = str::trim(flags.key);
  const Mode mode = chooseMode(flags.cacheTunnel, login, password, key);
  if (mode == Mode::None) {
    writeStderr(noModeUsage() + flagList(defaultAPI));
    return 2;
  }

  publish(conn::Connecting{conn::Phase::SigningIn});
  auto tools = wireguard::CheckInstalled();
  if (!tools) fatal(tools.error());
  logf("[cli] system WireGuard OK backend={} {}", tools->Backend, tools->Version);

  auto dataDir = datadir::Locate(flags.dataDir);
  if (!dataDir) fatal(dataDir.error());
  logf("[cli] zepra-tunlet {} data-dir={}", settings::buildVersion(), *dataDir);

  std::string apiBase = str::trim(flags.api);
  if (apiBase.empty()) apiBase = defaultAPI;
  if (auto ok = checkAPIBase(apiBase); !ok) fatal(ok.error().orCause(conn::Cause::InvalidSettings));

  // A directory that is there may hold what a killed engine left behind: that is undone before
  // sign-in, since a leftover tunnel or route would carry the panel's traffic too. One that is not
  // there holds nothing yet; it is made, held and checked when the run first keeps something in
  // it, so a run that fails before that leaves no directory behind.
  auto claim = [dir = *dataDir, tools = *tools] { claimDataDir(dir, tools); };
  if (files::isDir(*dataDir)) claim();

  RunContext context{*tools, *dataDir, apiBase, flags, login, password, key, mode, {}, {}};
  context.claimDataDir = claim;
  RelayLaunch launch;
  startRelayAhead(context, launch);
  runTunnel(prepareRun(std::move(context)), launch);
}

}  // namespace app
