#pragma once
// The status words the panel shows, compared byte for byte, so they live here once. The engine's
// states give them (connview::statusWord); the panel's own steps (starting, stopping) add two.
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
inline constexpr std::string_view WaitingForNetwork = "Waiting for network";

// A status word and, for a failure, its error text.
struct Change {
  std::string status;
  std::optional<std::string> lastError;
};

// Whether the engine's leak protection is on after this line, or nullopt when the line does not
// say:
//   "[cli] leak protection: <what applies>"          on
//   "[cli] leak protection off: <why>"               off
//   "[cli] leak protection removed"                  off
// ("[cli] leak protection warning: …" and an error that merely names it say neither.)
std::optional<bool> protectionFromLine(std::string_view line);

}  // namespace status
