#pragma once
// Whether the tunnel still carries traffic, as WireGuard itself sees it: the newest handshake of
// any peer and the bytes sent and received, read together with `wg show <iface> dump`. A handshake
// alone says nothing about an idle tunnel: without a keepalive, WireGuard makes none while nothing
// is sent, so only bytes that went out and got no answer tell a dead path (see app/health.h). When
// wg cannot read the interface because it no longer exists, the reading says so apart from any
// other failure: that tunnel has to be brought up again, not waited for.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wireguard/check.h"

namespace wireguard {

// What the peers of one interface have done, summed over them.
struct Traffic {
  std::optional<std::chrono::system_clock::time_point> latestHandshake;  // nullopt: none yet
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  bool operator==(const Traffic&) const = default;
};

struct TunnelReading {
  enum class Kind {
    Present,        // `traffic` holds what the interface's peers did
    InterfaceGone,  // there is no interface of that name any more
  };
  Kind kind = Kind::Present;
  Traffic traffic;
};

// Runs `wg show <iface> dump` with the wg of `tools` and reads its answer. A wg that has not
// answered within `timeout` is killed and the reading fails, so that a stuck userspace WireGuard
// cannot stall whoever polls. Errors: no wg, wg failing on an interface that exists, output that is
// not the expected table. The dump holds the interface's private key: it is skipped, never kept,
// and no error quotes a line of the output.
Result<TunnelReading> ReadTunnel(const Tools& tools, const std::string& iface,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

namespace detail {
// wg's "dump" of one interface: a first line for the interface (private key, public key, listen
// port, fwmark), then one line per peer (public key, preshared key, endpoint, allowed IPs, latest
// handshake in Unix seconds with 0 for none yet, bytes received, bytes sent, keepalive), fields
// separated by tabs.
Result<Traffic> parseDump(std::string_view text);
}  // namespace detail

}  // namespace wireguard
