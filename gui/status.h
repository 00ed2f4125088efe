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

// What one output line changes: a new status, and for a fatal engine line also the last error.
struct Change {
  std::string status;
  std::optional<std::string> lastError;
};

// The first rule that matches decides; lines that match none (or only "wg-quick up") change nothing.
std::optional<Change> fromLine(std::string_view line);

}  // namespace status
