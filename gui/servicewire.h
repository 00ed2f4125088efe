#pragma once
// The panel's side of the engine service's control protocol: one JSON object per line in each
// direction, each with the protocol version as "v". The panel sends
//   {"v":1,"type":"subscribe"}   {"v":1,"type":"disconnect"}   {"v":1,"type":"keys"}
//   {"v":1,"type":"connect","login":"…","password":"…","key":"…","api":"…","cacheTunnel":false,
//    "keepIPv6":false,"strict":false,"lanDNS":false}    (+ "reconnectAfterRestart":true when chosen)
// and reads events:
//   {"v":1,"event":"state","state":"connecting","phase":"signing in"}   (a state object of
//    base/connstate.h with the event's members: read with conn::fromJson, refused when it does not
//    read, never guessed at)
//   {"v":1,"event":"log","line":"[cli] …"}
//   {"v":1,"event":"error","error":"not permitted"}
//   {"v":1,"event":"keys","login":"alice","keys":[{"name":"wg-turn:home","vpn_name":"Home",…}]}
// The state events alone say how the connection stands; the log lines are only shown. A member of
// the wrong type or another version is an error, never a guess; members this panel does not know
// are ignored, so a newer service may add some.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/connstate.h"
#include "base/error.h"
#include "enginelink.h"
#include "keylist.h"
#include "status.h"

namespace servicewire {

inline constexpr int kVersion = 1;

enum class EventKind { State, Log, Error, Keys };

struct Event {
  EventKind kind = EventKind::State;
  conn::State state;               // State: the state object the event carries
  std::string error;               // Error: the text
  std::string line;                // Log
  std::vector<keylist::Key> keys;  // Keys: the answer to a keys request
};

// One event line without its line end.
Result<Event> parseEvent(std::string_view line);

// Request lines, their line end included. The password is in the connect request and nowhere
// else. As with the child engine, surrounding blanks are trimmed and a cache-tunnel connection
// sends no login or password.
std::string connectRequest(std::string_view login, std::string_view password, std::string_view key,
                           std::string_view api, bool cacheTunnel, enginelink::Protection protection = {});
std::string request(std::string_view type);

// The status a state event reads as (connview::statusWord), with the error text of a failure.
status::Change statusOf(const Event& state);

// Whether the state is a connection under way (being made, up, or being kept up).
bool active(const Event& state);

}  // namespace servicewire
