#include "wireguard/tunnel.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cancel.h"
#include "base/files.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/strings.h"
#include "wireguard/conf.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;

// The record of a tunnel that this process brought up.
struct session {
  Tools tools;
  std::string confPath;
  std::string iface;
  Backend backend;
};

std::mutex gSlotMu;
std::optional<session> gCurrent;  // guarded by gSlotMu, never held while a command runs

// How long wg-quick gets to undo its work after a shutdown request before it is killed.
constexpr auto kStopGrace = 5s;
// How long what is left of its group gets to go after SIGKILL.
constexpr auto kKillWait = 2s;

proc::Options wgQuick(const Tools& tools, const char* verb, const std::string& conf) {
  proc::Options opts;
  opts.argv = {tools.WGQuick, verb, conf};
  opts.in = proc::Input::Null;
  // Its messages reach whoever reads the engine's output, but through the engine: a reader that
  // went away (a closed panel) must not kill wg-quick with SIGPIPE halfway through "down".
  opts.out = proc::Output::Forward;
  // Its own group, so that a shutdown can stop wg-quick together with whatever it is running.
  opts.newProcessGroup = true;
  return opts;
}

// Waits for the child, but gives up on it when a shutdown is requested: SIGTERM lets wg-quick
// remove a half-made interface, SIGKILL follows if it does not end in time.
Result<proc::ExitStatus> waitUnlessCancelled(proc::Child& child) {
  for (;;) {
    if (auto st = child.waitFor(50ms)) return *st;
    if (!cancel::requested()) continue;
    (void)child.terminate({.first = SIGTERM, .grace = kStopGrace, .killWait = kKillWait});
    return fail(cancel::error("interrupted by shutdown"));
  }
}

void record(session s) {
  std::lock_guard lock(gSlotMu);
  gCurrent = std::move(s);
}

}  // namespace

namespace detail {

Result<std::string> upWGQuick(const Tools& tools, const std::string& runConf, const std::string& endpoint,
                              const std::function<void(pid_t)>& started) {
  logf("[wireguard] wg-quick up {}", runConf);
  auto opts = wgQuick(tools, "up", runConf);
  // Set and empty: wg-quick must not pick a userspace implementation named by the caller's
  // environment.
  opts.env = proc::environWith({"WG_QUICK_USERSPACE_IMPLEMENTATION="});
  auto child = proc::spawn(opts);
  if (!child) return fail(wrap("wg-quick up", child.error()));
  if (started) started((*child)->pid());
  auto status = waitUnlessCancelled(**child);
  if (!status) {
    // The interrupted wg-quick may have got far enough to leave an interface behind; take it
    // down now, since nobody will arm a tear-down for a bring-up that failed.
    record({tools, runConf, std::string(kTunnelName), kBackendWGQuick});
    (void)Down();
    return fail(wrap("wg-quick up", status.error()));
  }
  if (!status->ok()) return fail(wrap("wg-quick up", Error(status->text())));
  record({tools, runConf, std::string(kTunnelName), kBackendWGQuick});
  logf("[wireguard] up iface={} endpoint={} (wg-quick)", kTunnelName, endpoint);
  return std::string(kTunnelName);
}

std::string privateKeyOf(std::string_view conf) {
  bool inInterface = false;
  for (const auto& raw : str::split(conf, "\n")) {
    std::string line = str::trim(raw);
    if (line.starts_with("[")) {
      inInterface = str::toLower(line) == "[interface]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inInterface || eq == std::string::npos) continue;
    if (str::toLower(str::trim(line.substr(0, eq))) == "privatekey") return str::trim(line.substr(eq + 1));
  }
  return "";
}

}  // namespace detail

std::string RunConfPath(const std::string& dataDir) {
  return files::join(files::join(dataDir, "run"), std::string(kTunnelName) + ".conf");
}

Result<std::string> Up(const Tools* tools, const std::string& dataDir, const std::string& confPath,
                       bool relayRunning, const std::function<void(pid_t)>& started) {
  if (!tools) return fail("wireguard tools not checked");
  auto conf = files::read(confPath);
  if (!conf) return fail(conf.error());
  std::string endpoint = EndpointFromConf(*conf);
  if (IsLoopbackEndpoint(endpoint) && !relayRunning) {
    return fail("free-turn is not running but Endpoint is loopback (" + endpoint + ")");
  }
  (void)Down();
  const std::string runConf = RunConfPath(dataDir);
  if (auto st = files::mkdirAll(files::dirName(runConf), 0755); !st) return fail(st.error());
  // The file holds the private key: mode 0600 even when it already existed with another mode.
  if (auto st = files::writeAtomic(runConf, *conf, 0600); !st)
    return fail(wrap("write run conf", st.error()));

  if (tools->Backend == kBackendManual) {
    logf(
        "[wireguard] WireGuard.app detected, but wg/wg-quick are not installed — automatic bring-up skipped");
    logf("[wireguard] import this key manually in WireGuard.app: File → Import tunnel(s) from file → {}",
         runConf);
    logf(
        "[wireguard] (do not double-click the .conf; use Import inside the app). Then activate the tunnel. "
        "free-turn keeps running.");
    return std::string();
  }
  if (tools->Backend == kBackendWGQuick) return detail::upWGQuick(*tools, runConf, endpoint, started);
  return fail("no WireGuard backend available");
}

Status Down() {
  std::optional<session> s;
  {
    std::lock_guard lock(gSlotMu);
    s.swap(gCurrent);
  }
  if (!s || s->backend != kBackendWGQuick || s->tools.WGQuick.empty()) return {};
  logf("[wireguard] wg-quick down {}", s->confPath);
  auto result = proc::run(wgQuick(s->tools, "down", s->confPath));
  Status st = result ? result->asStatus() : Status(fail(result.error()));
  if (!st) logf("[wireguard] wg-quick down: {}", st.error().message());
  return st;
}

void RemoveRunConf(const std::string& dataDir) {
  (void)files::removeIfExists(RunConfPath(dataDir));
}

namespace {

bool interfaceGoes(const std::string& name) {
  constexpr auto kStep = std::chrono::milliseconds(100);
  constexpr int kSteps = 20;
  for (int i = 0; i < kSteps; ++i) {
    if (!netif::exists(name)) return true;
    std::this_thread::sleep_for(kStep);
  }
  return !netif::exists(name);
}

}  // namespace

Result<bool> DownLeftover(const Tools& tools, const std::string& dataDir) {
  if (tools.WG.empty() || tools.WGQuick.empty()) return false;  // no wg-quick here, so no tunnel of ours
  const std::string name(kTunnelName);
  auto ask = [&](std::vector<std::string> args) -> Result<std::string> {
    args.insert(args.begin(), tools.WG);
    auto r = proc::run({.argv = std::move(args), .out = proc::Output::Pipe});
    if (!r) return fail(r.error());
    if (auto st = r->asStatus(); !st) return fail(Error(st.error().message() + " — " + str::trim(r->output)));
    return str::trim(r->output);
  };
  auto interfaces = ask({"show", "interfaces"});
  if (!interfaces) return fail(wrap("wg show interfaces", interfaces.error()));
  auto names = str::fields(*interfaces);
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;

  const std::string runConf = RunConfPath(dataDir);
  // Without our run file the interface belongs to another engine (another data directory, or
  // another network namespace: wireguard-go's sockets are shared by all of them).
  if (!files::exists(runConf)) return false;
  auto conf = files::read(runConf);
  if (!conf) return fail(name + " is up, but " + runConf + " cannot be read to tell whose it is");
  auto key = ask({"show", name, "private-key"});
  // A userspace WireGuard killed with SIGKILL leaves its control socket behind, so wg still lists
  // the name; with no interface of that name there is no tunnel to take down. Its interface goes a
  // moment after the process, so one that is going is given that moment.
  if (!key && interfaceGoes(name)) return false;
  if (!key) return fail(wrap("wg show " + name + " private-key", key.error()));
  // "(none)": wg-quick was stopped before it set the key; nothing can be running through it.
  if (*key != "(none)" && *key != detail::privateKeyOf(*conf)) {
    return fail(name + " is not the tunnel of " + runConf + " (another private key): left alone");
  }

  files::TempDir scratch("zepra-down");
  const std::string copy = scratch / (name + ".conf");
  if (auto st = files::write(copy, DropHookCommands(*conf).conf, 0600); !st) return fail(st.error());
  auto result = proc::run(wgQuick(tools, "down", copy));
  Status st = result ? result->asStatus() : Status(fail(result.error()));
  if (!st) return fail(wrap("wg-quick down", st.error()));
  RemoveRunConf(dataDir);
  return true;
}

std::string InterfaceName(const std::string& tunnel) {
#if defined(__APPLE__)
  auto named = files::read("/var/run/wireguard/" + tunnel + ".name");
  if (!named) return tunnel;
  std::string utun = str::trim(*named);
  // Only a utun name is taken: the file's directory is root's, but the name ends up in argv.
  bool ok = utun.size() > 4 && utun.size() < 16 && utun.starts_with("utun") &&
            utun.find_first_not_of("0123456789", 4) == std::string::npos;
  return ok ? utun : tunnel;
#else
  return tunnel;
#endif
}

std::string ShowBrief(const Tools* tools, const std::string& iface) {
  if (iface.empty()) return "";
  auto collect = [](std::vector<std::string> argv) {
    proc::Options opts;
    opts.argv = std::move(argv);
    opts.out = proc::Output::Pipe;
    return proc::run(opts);
  };
  if (tools && !tools->WG.empty()) {
    auto r = collect({tools->WG, "show", iface});
    if (r && (r->status.ok() || !r->output.empty())) return str::trim(r->output);
  }
  auto r = collect({"ifconfig", iface});
  if (!r || !r->status.ok()) return "";
  return str::trim(r->output);
}

}  // namespace wireguard
