#pragma once
// Rewriting a key's WireGuard configuration so that it runs over the local relay, the check that
// decides whether a configuration may be run at all, and the two readers that tunnel bring-up uses
// to refuse a loopback endpoint without a relay behind it. All of it is pure text work: no files,
// no state.
//
// Sections and settings are recognised the way wg reads them (see ConfProblem), so that no section
// that wg acts on escapes the rewrite: "[ peer ] # spare" is a peer section and "End point = …" an
// endpoint. A header line is one whose reading begins with "[" and ends with "]".
#include <string>
#include <string_view>
#include <vector>

namespace wireguard {

// The relay's listen address used when none is given.
inline constexpr std::string_view kDefaultRelayListen = "127.0.0.1:9000";

// Why wg-quick must not be given this configuration, as the user should read it; empty when it may. Refused
// are a control byte other than tab, CR and LF (bash drops NUL bytes while wg-quick reads the file, so what
// it would run is not the text that was checked), no interface section with a PrivateKey (nothing to rewrite:
// the relay would be bypassed), no peer section, and a peer section without a PublicKey. Section names and
// keys are compared as wg compares them: the comment cut off, blanks ignored, letter case ignored.
std::string ConfProblem(std::string_view conf);

// Points the peer endpoint at `listen`, pins the interface MTU at 1280, drops the interface DNS
// setting and the IPv6 entries of Address and AllowedIPs. Text without an interface header comes
// back unchanged.
std::string NormalizeForTurn(std::string_view conf, std::string_view listen);

// The values of the interface sections' DNS settings, in file order ("10.77.0.1, corp.example"). The
// rewrite drops those lines, so that wg-quick never changes the system's resolvers behind the
// engine's record; the engine applies them itself.
std::vector<std::string> DNSFromConf(std::string_view conf);

// The endpoint value of the first peer section that has one, or empty.
std::string EndpointFromConf(std::string_view conf);

// Whether the endpoint (host and port, or a bare host) names this machine. Names other than
// "localhost" are never resolved.
bool IsLoopbackEndpoint(std::string_view endpoint);

// The configuration without the lines that make wg-quick run shell commands (PreUp, PostUp,
// PreDown, PostDown), which it would run as root. Keys are read as wg-quick reads them (NUL bytes
// dropped, the comment cut off, surrounding blanks trimmed, letter case ignored), in every section.
// `dropped` names each removed line's key.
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
