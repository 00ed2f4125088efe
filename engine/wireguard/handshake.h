#pragma once
// Whether the tunnel still carries traffic, as WireGuard itself sees it: the time of the newest
// handshake of any peer, read with `wg show <iface> latest-handshakes`. A peer that hears nothing
// for a few minutes stops renewing its session, so a handshake that is old (or never came) is the
// sign of a dead path. When wg cannot read the interface because it no longer exists, the reading
// says so apart from any other failure: that tunnel has to be brought up again, not waited for.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wireguard/check.h"

namespace wireguard {

struct HandshakeReading {
  enum class Kind {
    Never,          // the interface exists, and no peer has had a handshake yet
    Seen,           // `latest` holds the newest handshake of any peer
    InterfaceGone,  // there is no interface of that name any more
  };
  Kind kind = Kind::Never;
  std::chrono::system_clock::time_point latest{};  // Kind::Seen only
};

// Runs `wg show <iface> latest-handshakes` with the wg of `tools` and reads its answer. A wg that
// has not answered within `timeout` is killed and the reading fails, so that a stuck userspace
// WireGuard cannot stall whoever polls. Errors: no wg, wg failing on an interface that exists,
// output that is not the expected list.
Result<HandshakeReading> ReadLatestHandshake(const Tools& tools, const std::string& iface,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

namespace detail {
// The newest handshake in wg's "latest-handshakes" output: one line per peer, its public key, a
// tab and the handshake time in Unix seconds (0: none yet). Nullopt when no peer has had one.
Result<std::optional<std::chrono::system_clock::time_point>> parseLatestHandshakes(std::string_view text);
}  // namespace detail

}  // namespace wireguard
