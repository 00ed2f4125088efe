#pragma once
// What the window shows of the connection, worked out from its state (base/connstate.h) alone, in
// the window's language: the status word, the line under it (what is being done, why it
// reconnects, why it failed) and the details of a connection that is up. Both ways of running the
// engine hand the window the same state values, so both show the same words for the same run; no
// text of the engine's log is ever read for them. Free of widgets, so it is tested without a window.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/connstate.h"

namespace connview {

// The canonical status word (status.h) of a state: "Authenticating…" while signing in, "Starting
// free-turn…" while the relay client is got, started and awaited, "DTLS established" while the
// tunnel comes up on the ready relay, "Connected" (or the manual-import text when WireGuard was left
// to the user), "Reconnecting…", "Waiting for network", "Error", "Idle"; "Starting…" while the run
// itself is being prepared.
std::string statusWord(const conn::State& state);

// The line under the status word in `lang`: the phase of a connection being made, the reason, the
// attempt and the time to the next try of a reconnection, the reason of a wait for the network, and
// for a failure the sentence of its cause (the engine's own message for a cause without one). Empty
// for idle and connected. `now` is Unix seconds.
std::string detailLine(const conn::State& state, std::string_view lang, int64_t now);

// The sentence for a failure in `lang`: its cause's, or the engine's message when the cause is
// "other".
std::string reason(const conn::Failed& failed, std::string_view lang);

// One line of a connection's details in `lang`: since when, the relay path when known, the age of
// the last handshake and the bytes in and out, joined by " · ". `now` is Unix seconds.
std::string detailsLine(const conn::Connected& connected, std::string_view lang, int64_t now);

// "5.0 KiB", "12 B" ("5,0 КиБ", "12 Б" in Russian).
std::string bytes(uint64_t count, std::string_view lang);

}  // namespace connview
