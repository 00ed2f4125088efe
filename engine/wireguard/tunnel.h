#pragma once
// Bringing the tunnel up with wg-quick (or handing the configuration to the user for a manual
// import) and taking down again what this process brought up.
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "wireguard/check.h"

namespace wireguard {

// The fixed tunnel name: wg-quick names the interface after the run file.
inline constexpr std::string_view kTunnelName = "xturn0";

// The run configuration handed to wg-quick: run/xturn0.conf under the data directory.
std::string RunConfPath(const std::string& dataDir);

// Copies the configuration at `confPath` to run/xturn0.conf under `dataDir` and brings it up.
// `tools` may be null (never checked). Returns the tunnel name, or empty for the manual back-end.
// A loopback endpoint is refused while the relay is not running, before anything is written.
// A shutdown request while wg-quick runs stops it and ends in an error. `started` learns the pid
// of wg-quick (the leader of its own process group) as soon as it runs.
Result<std::string> Up(const Tools* tools, const std::string& dataDir, const std::string& confPath,
                       bool relayRunning, const std::function<void(pid_t)>& started = {});

// Takes down the tunnel that Up brought up, once; later calls do nothing.
Status Down();

// Deletes run/xturn0.conf (it holds the private key) once no tunnel needs it.
void RemoveRunConf(const std::string& dataDir);

// Takes down a tunnel interface that an engine of this data directory left up when it died:
// true when there was one, false when there is none. The interface counts as this data
// directory's only while its private key is the one in run/xturn0.conf; any other is an error and
// left alone. wg-quick gets a copy of that file without its hook commands, in a private directory,
// so that whatever the file says now runs nothing. The run file goes once the tunnel is down.
Result<bool> DownLeftover(const Tools& tools, const std::string& dataDir);

// The system's name of the interface behind a tunnel name: the tunnel name itself on Linux; on macOS
// the utun that wg-quick picked and wrote down in /var/run/wireguard/<tunnel>.name (the tunnel name
// again when that file is missing or holds no utun name).
std::string InterfaceName(const std::string& tunnel);

// The status text of the tunnel (wg show, else ifconfig), trimmed; empty when nothing can be shown.
std::string ShowBrief(const Tools* tools, const std::string& iface);

namespace detail {
Result<std::string> upWGQuick(const Tools& tools, const std::string& runConf, const std::string& endpoint,
                              const std::function<void(pid_t)>& started = {});
// The PrivateKey value of the configuration's [Interface] section, or empty.
std::string privateKeyOf(std::string_view conf);
}  // namespace detail

}  // namespace wireguard
