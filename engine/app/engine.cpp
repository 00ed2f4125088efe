#include "app/engine.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "app/flags.h"
#include "app/prepare.h"
#include "app/run.h"
#include "app/shutdown.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "freeturn/ensure.h"
#include "runstate/runstate.h"
#include "wireguard/check.h"

namespace app {
namespace {

void writeStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The first line of standard input without its line end. A termination signal ends the wait.
std::string readPasswordLine() {
  std::string line;
  for (;;) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pfd, 1, 100) == 0) {
      shutdownIfSignalled();
      continue;
    }
    char c;
    if (::read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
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

// -cleanup: the recovery alone. Status 0 when there was nothing to do or every step worked.
int cleanupOnly(const Flags& flags) {
  auto dataDir = datadir::Resolve(flags.dataDir);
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

}  // namespace

int runEngine(const std::string& program, const std::vector<std::string>& args) {
  catchTerminationSignals();
  const std::string defaultAPI = settings::defaultAPIBase();
  auto parsed = parseFlags(args, defaultAPI);
  const std::string usage = "Usage of " + program + ":\n" + flagList(defaultAPI);
  switch (parsed.outcome) {
    case ParseOutcome::Help:
      writeStderr(usage);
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
  if (flags.passwordStdin && flags.passwordGiven) {
    writeStderr("-password and -password-stdin cannot be used together\n" + usage);
    return 2;
  }
  if (flags.passwordStdin) flags.password = readPasswordLine();

  if (flags.cleanup) return cleanupOnly(flags);

  const std::string login = str::trim(flags.login);
  const std::string password = str::trim(flags.password);
  const std::string key = str::trim(flags.key);
  const Mode mode = chooseMode(flags.cacheTunnel, login, password, key);
  if (mode == Mode::None) {
    writeStderr(noModeUsage() + flagList(defaultAPI));
    return 2;
  }

  auto tools = wireguard::CheckInstalled();
  if (!tools) fatal(tools.error());
  logf("[cli] system WireGuard OK backend={} {}", tools->Backend, tools->Version);

  auto dataDir = datadir::Resolve(flags.dataDir);
  if (!dataDir) fatal(dataDir.error());
  logf("[cli] zepra-tunlet {} data-dir={}", settings::buildVersion(), *dataDir);

  recoverAfterCrash(*dataDir, *tools);

  std::string apiBase = str::trim(flags.api);
  if (apiBase.empty()) apiBase = defaultAPI;

  runTunnel(prepareRun(RunContext{*tools, *dataDir, apiBase, flags, login, password, key, mode, {}, {}}));
}

}  // namespace app
