#pragma once
// The engine reports no status of its own, only log lines. These are the status words the panel
// derives from them; they are compared byte for byte, so they live here once.
#include <optional>
#include <string>
#include <string_view>

namespace status {

inline constexpr std::string_view Idle = "Idle";
inline constexpr std::string_view Starting = "Starting…";
inline constexpr std::string_view Auth = "Authenticating…";
inline constexpr std::string_view FreeTurn = "Starting free-turn…";
inline constexpr std::string_view DTLS = "DTLS established";
inline constexpr std::string_view ManualWG = "DTLS up — import WireGuard.conf manually";
inline constexpr std::string_view Connected = "Connected";
inline constexpr std::string_view Stopping = "Stopping…";
inline constexpr std::string_view Error = "Error";
inline constexpr std::string_view Reconnecting = "Reconnecting…";
inline constexpr std::string_view NoHandshake = "No handshake";
inline constexpr std::string_view WaitingForNetwork = "Waiting for network";

// What one output line changes: a new status, and for a fatal engine line also the last error.
struct Change {
  std::string status;
  std::optional<std::string> lastError;
};

// The first rule that matches decides; lines that match none (or only "wg-quick up") change nothing.
// The engine's lines while it keeps a connection alive come last, so that no line that read one way
// before reads another now:
//   "[cli] reconnecting: <reason> (attempt N, in X s)"       Reconnecting…
//   "[cli] relay ready again"                                 Connected
//   "[cli] tunnel: first handshake after N s"                 Connected
//   "[cli] tunnel: no handshake N s after connecting"         No handshake
//   "[cli] tunnel: handshake lost (last one N s ago)"         unchanged (a reconnecting line follows)
//   "[cli] waiting for network: <detail>"                     Waiting for network
// They are matched with their "[cli] " prefix: the relay client's own output, echoed after
// "[freeturn] ", may well speak of reconnecting, and must not move the status.
std::optional<Change> fromLine(std::string_view line);

// Whether the engine's leak protection is on after this line, or nullopt when the line does not
// say:
//   "[cli] leak protection: <what applies>"          on
//   "[cli] leak protection off: <why>"               off
//   "[cli] leak protection removed"                  off
// ("[cli] leak protection warning: …" and an error that merely names it say neither.)
std::optional<bool> protectionFromLine(std::string_view line);

}  // namespace status
