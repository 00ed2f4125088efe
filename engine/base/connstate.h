#pragma once
// The connection's state as a value: what the engine decides, publishes and the panel shows, in
// one type and one JSON encoding, so that a new state or a new detail is a change the compiler
// follows everywhere, never a log line that several readers must parse again.
//
// One JSON object per state, its member "state" naming the alternative:
//   {"state":"idle"}
//   {"state":"connecting","phase":"signing in"}
//   {"state":"connected","since":1766030400,"tunnel":"xturn0","relay":{"link":2,"links":3,
//    "transport":"udp"},"handshakeAge":12,"rx":5120,"tx":4096}
//   {"state":"reconnecting","reason":"relay client exited","attempt":2,"nextTry":1766030412}
//   {"state":"waiting for network","reason":"no default route"}
//   {"state":"failed","cause":"key not found","error":"key \"home\" not found among …"}
// Times are Unix seconds. In "connected", "tunnel" is empty when WireGuard was left to the user,
// and "relay" and "handshakeAge" are left out while unknown. Decoding reads outside text: it
// never throws, refuses a member of the wrong type, a negative count or an unknown state or
// phase, ignores unknown members, and reads a cause it does not know as "other" (the message
// still says what happened).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/cause.h"
#include "base/error.h"
#include "base/json.h"

namespace conn {

enum class Phase {
  Preparing,         // the run is being started, or what an earlier one left is undone first
  SigningIn,         // signing in to the panel, or reading the caches instead
  DownloadingRelay,  // fetching the relay client
  StartingRelay,     // the relay client is starting
  WaitingForRelay,   // the relay client runs; waiting until it carries traffic
  BringingUp,        // the relay is ready; the tunnel is being brought up
};

std::string_view phaseName(Phase phase);
std::optional<Phase> phaseFromName(std::string_view name);

// Which of the relay's call links the client uses, and over what.
struct RelayPath {
  int link = 0;   // 1-based
  int links = 0;  // how many the settings offered
  std::string transport;
  bool operator==(const RelayPath&) const = default;
};

struct Idle {
  bool operator==(const Idle&) const = default;
};

struct Connecting {
  Phase phase = Phase::SigningIn;
  bool operator==(const Connecting&) const = default;
};

struct Connected {
  int64_t since = 0;   // when this connection was made (or made again)
  std::string tunnel;  // the interface; empty when WireGuard was left to the user
  std::optional<RelayPath> relay;
  std::optional<int64_t> handshakeAge;  // seconds; nullopt while there was none yet
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  bool operator==(const Connected&) const = default;
};

struct Reconnecting {
  std::string reason;  // why the relay client is started over
  int64_t attempt = 0;
  int64_t nextTry = 0;  // when the next attempt starts
  bool operator==(const Reconnecting&) const = default;
};

struct WaitingForNetwork {
  std::string reason;
  bool operator==(const WaitingForNetwork&) const = default;
};

struct Failed {
  Cause cause = Cause::Other;
  std::string error;  // the engine's message
  bool operator==(const Failed&) const = default;
};

using State = std::variant<Idle, Connecting, Connected, Reconnecting, WaitingForNetwork, Failed>;

// The word of member "state": "idle", "connecting", "connected", "reconnecting",
// "waiting for network", "failed".
std::string_view stateName(const State& state);

// The state's members, added to `object` (which may hold members of its own, such as an event's).
void addTo(jsonx::Json& object, const State& state);
jsonx::Json toJson(const State& state);
Result<State> fromJson(const jsonx::Json& object);

// One line of compact JSON, without a line end.
std::string encode(const State& state);
Result<State> decode(std::string_view text);

// The Failed state of an error: its cause, or Other, and its whole message.
Failed failedBy(const Error& error);

}  // namespace conn
