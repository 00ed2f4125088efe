#pragma once
// The run after sign-in: relay client, pinned routes, the relay itself, the rewritten WireGuard
// configuration and the tunnel; then the connected phase (app/connected.h) until a signal, and the
// teardown in reverse order.
#include "app/launch.h"
#include "app/prepare.h"

namespace app {

// Never returns: the process ends with status 0 after a signal, 1 after a fatal error. `launch`
// holds what was started ahead of sign-in, if anything, and must outlive the process's clean-ups.
[[noreturn]] void runTunnel(const RunContext& context, RelayLaunch& launch);

// "1.1.1.1" and then "8.8.8.8" appended to the host's resolvers, each only when not yet listed.
std::vector<std::string> withPublicResolvers(std::vector<std::string> resolvers);

}  // namespace app
