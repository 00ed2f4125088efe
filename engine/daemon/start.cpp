/*
 * Starts the service as a chain of checks, each of which must pass before the next step runs. A
 * failure at any of them goes through refuse, which logs it and gives exit status 1. What the
 * checks worked out, such as the resolved data directory and the numeric group id, goes into the
 * Config handed to Serve.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/peercred.h"
#include "base/settings.h"
#include "base/trust.h"
#include "daemon/server.h"

namespace service {
namespace {

// The data directory, made if missing, with its links resolved so that every run uses the very
// directory that was checked.
Result<std::string> prepareDataDir(const std::string& given) {
  const std::string dir = given.empty() ? DefaultDataDir() : given;
  // Must come before realpath, which fails with ENOENT on a path that does not exist.
  if (auto made = files::mkdirAll(dir, 0700); !made) return fail(made.error());
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return fail(pathError("realpath", dir, errno));
  if (auto safe = trust::rootOnly(resolved); !safe) return fail(wrap("data directory " + dir, safe.error()));
  return std::string(resolved);
}

int refuse(const Error& err) {
  logf("[service] error: {}", err.message());
  return 1;
}

}  // namespace

int RunService(const Options& options) {
  if (::geteuid() != 0) return refuse(Error("the service must run as root"));
  auto dataDir = prepareDataDir(options.dataDir);
  if (!dataDir) return refuse(dataDir.error());
  auto group = peercred::groupId(options.controlGroup);
  if (!group) return refuse(wrap("control group", group.error()));
  auto engine = peercred::selfExecutable();
  if (!engine) return refuse(engine.error());
  // Every connection runs this file again, as root.
  if (auto safe = trust::rootOnly(*engine); !safe)
    return refuse(wrap("refusing to run " + *engine, safe.error()));
  // Opened only after every check has passed, so a refused start leaves an existing socket
  // untouched.
  auto listenFd = Listen(options.socketPath);
  if (!listenFd) return refuse(listenFd.error());
  logf("[service] zepra-tunlet service data-dir={} control-group={} ({})", *dataDir, options.controlGroup,
       *group);
  // stopGrace is not set here and keeps its default of 20 seconds; designated initializers must
  // follow Config's field order.
  return Serve(Config{.socketPath = options.socketPath,
                      .controlGroup = *group,
                      .dataDir = *dataDir,
                      .engine = *engine,
                      .runFlags = options.runFlags,
                      .idleTimeout = settings::serviceIdleTimeout()},
               *listenFd);
}

}  // namespace service
