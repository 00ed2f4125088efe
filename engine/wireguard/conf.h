#pragma once
// Rewriting a key's WireGuard configuration so that it runs over the local relay, and the two
// readers that tunnel bring-up uses to refuse a loopback endpoint without a relay behind it.
// All of it is pure text work: no files, no state, no failures.
#include <string>
#include <string_view>
#include <vector>

namespace wireguard {

// The relay's listen address used when none is given.
inline constexpr std::string_view kDefaultRelayListen = "127.0.0.1:9000";

// Points the peer endpoint at `listen`, pins the interface MTU at 1280, drops the interface DNS
// setting and the IPv6 entries of Address and AllowedIPs. Text without "[Interface]" comes back
// unchanged.
std::string NormalizeForTurn(std::string_view conf, std::string_view listen);

// The endpoint value of the first peer section that has one, or empty.
std::string EndpointFromConf(std::string_view conf);

// Whether the endpoint (host and port, or a bare host) names this machine. Names other than
// "localhost" are never resolved.
bool IsLoopbackEndpoint(std::string_view endpoint);

// The configuration without the lines that make wg-quick run shell commands (PreUp, PostUp,
// PreDown, PostDown), which it would run as root. `dropped` names each removed line's key.
struct WithoutCommands {
  std::string conf;
  std::vector<std::string> dropped;
};
WithoutCommands DropHookCommands(std::string_view conf);

namespace detail {
// The comma-separated list without its IPv6 entries, re-joined with ", ".
std::string filterIPv6List(std::string_view list);
}  // namespace detail

}  // namespace wireguard
