#pragma once
// Bringing the tunnel up with wg-quick (or handing the configuration to the user for a manual
// import) and taking down again what this process brought up.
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
// A shutdown request while wg-quick runs stops it and ends in an error.
Result<std::string> Up(const Tools* tools, const std::string& dataDir, const std::string& confPath,
                       bool relayRunning);

// Takes down the tunnel that Up brought up, once; later calls do nothing.
Status Down();

// The status text of the tunnel (wg show, else ifconfig), trimmed; empty when nothing can be shown.
std::string ShowBrief(const Tools* tools, const std::string& iface);

namespace detail {
Result<std::string> upWGQuick(const Tools& tools, const std::string& runConf, const std::string& endpoint);
}  // namespace detail

}  // namespace wireguard
