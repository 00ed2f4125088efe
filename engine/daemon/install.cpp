/*
 * Sets the service up on macOS as a system launchd job: the running executable is copied into a
 * system directory, a property list naming that copy is written, and launchctl loads it. The steps
 * run in that order, and the first failure ends them without undoing the earlier ones. On other
 * systems the install entry point only logs a hint and returns 1.
 */
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/peercred.h"
#include "base/plist.h"
#include "base/process.h"
#include "base/trust.h"
#include "daemon/server.h"

namespace service {
namespace {

constexpr const char* kLabel = "com.zepra.tunlet";
// Root's own places on macOS; /usr/local belongs to the user on many machines (Homebrew).
constexpr const char* kHelperDir = "/Library/PrivilegedHelperTools";
constexpr const char* kPlistPath = "/Library/LaunchDaemons/com.zepra.tunlet.plist";

// Only the macOS branch of InstallDaemon calls this; the attribute spares other builds an
// unused-function warning.
[[maybe_unused]] Status install() {
  if (::geteuid() != 0) return fail("-install-daemon must run as root (sudo)");
  auto self = peercred::selfExecutable();
  if (!self) return fail(self.error());
  auto binary = files::read(*self);
  if (!binary) return fail(binary.error());
  if (auto made = files::mkdirAll(kHelperDir, 0755); !made) return fail(made.error());
  // Checked before the copy is written: root will run that file, so nobody else may be able to
  // replace it. Coming after mkdirAll, the check also covers a directory that was there before.
  if (auto safe = trust::rootOnly(kHelperDir); !safe) return fail(safe.error());
  const std::string target = files::join(kHelperDir, "zepra-tunlet");
  if (auto written = files::writeAtomic(target, *binary, 0755); !written) return fail(written.error());
  if (auto written = files::writeAtomic(kPlistPath, LaunchdPlist(target), 0644); !written) {
    return fail(written.error());
  }
  // A service of an earlier install is replaced; when there is none, bootout has nothing to say.
  (void)proc::run(
      {.argv = {"/bin/launchctl", "bootout", std::string("system/") + kLabel}, .out = proc::Output::Null});
  // The output is piped so that launchctl's own words can go into the error text below.
  auto loaded =
      proc::run({.argv = {"/bin/launchctl", "bootstrap", "system", kPlistPath}, .out = proc::Output::Pipe});
  if (!loaded) return fail(loaded.error());
  if (!loaded->status.ok())
    return fail("launchctl bootstrap: " + loaded->status.text() + ": " + loaded->output);
  logf("[service] installed {} and loaded {}", target, kPlistPath);
  return {};
}

}  // namespace

std::string LaunchdPlist(const std::string& binary) {
  // With SuccessfulExit false, launchd starts the service again after a crash or a non-zero exit,
  // but leaves it down after exit status 0.
  return plist::job(kLabel, {binary, "-daemon"},
                    "\t<key>RunAtLoad</key>\n"
                    "\t<true/>\n"
                    "\t<key>KeepAlive</key>\n"
                    "\t<dict>\n"
                    "\t\t<key>SuccessfulExit</key>\n"
                    "\t\t<false/>\n"
                    "\t</dict>\n"
                    "\t<key>StandardOutPath</key>\n"
                    "\t<string>/var/log/zepra-tunlet.log</string>\n"
                    "\t<key>StandardErrorPath</key>\n"
                    "\t<string>/var/log/zepra-tunlet.log</string>\n");
}

int InstallDaemon() {
#if defined(__APPLE__)
  if (auto done = install(); !done) {
    logf("[service] error: {}", done.error().message());
    return 1;
  }
  return 0;
#else
  logf(
      "[service] error: -install-daemon is for macOS; on Linux the package installs the service "
      "(systemctl enable --now zepra-tunlet)");
  return 1;
#endif
}

}  // namespace service
