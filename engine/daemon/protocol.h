#pragma once
// The service's control protocol: one JSON object per line, in both directions, each with the
// protocol version as its member "v". A client sends requests:
//   {"v":1,"type":"connect","login":"alice","password":"…","key":"wg-turn:home","api":"https://…","cacheTunnel":false,
//    "keepIPv6":false,"strict":false,"lanDNS":false,"reconnectAfterRestart":false}
//   A connection a user did not end comes back when the service starts again in the same boot;
//   "reconnectAfterRestart" asks for it after the machine restarted as well (daemon/resume.h).
//   A disconnect forgets it.
//   {"v":1,"type":"disconnect"}   {"v":1,"type":"status"}   {"v":1,"type":"subscribe"}
//   {"v":1,"type":"keys"}: the account's WireGuard-Turn keys from the service's cache, answered with
//   {"v":1,"event":"keys","login":"alice","keys":[{"id":7,"name":"wg-turn:home","vpn_name":"Home",…}]}
// The members of connect other than "type" and "v" may be left out (empty, false). Every request
// gets exactly one answer: the state after it, or an error. A subscriber then receives every state
// change and (when it may control the service) every line the engine logs. A state event is the
// protocol's members and those of the state object (base/connstate.h), which comes from the run's
// state descriptor alone, never from its log:
//   {"v":1,"event":"state","state":"connecting","phase":"signing in"}
//   {"v":1,"event":"state","state":"connected","since":1766030400,"tunnel":"xturn0","handshakeAge":12,
//    "rx":5120,"tx":4096}
//   {"v":1,"event":"state","state":"reconnecting","reason":"relay exited","attempt":2,"nextTry":1766030412}
//   {"v":1,"event":"state","state":"failed","cause":"wrong credentials","error":"auth: HTTP 401"}
//   {"v":1,"event":"log","line":"[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"}
//   {"v":1,"event":"error","error":"not permitted"}
// Parsing is strict: a member of the wrong type, an unknown member, another version or a line
// longer than kMaxLine is an error, never a guess. The password lives in the request and nowhere
// else: it is not part of any event and never logged.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/connstate.h"
#include "base/error.h"
#include "base/json.h"

namespace service {

inline constexpr int kVersion = 1;
// Far above any real request (a password and a URL), small enough that a client cannot make the
// service hold much memory for it.
inline constexpr size_t kMaxLine = 64 * 1024;

enum class RequestType { Connect, Disconnect, Status, Subscribe, Keys };

struct ConnectRequest {
  std::string login;
  std::string password;
  std::string key;
  std::string api;
  bool cacheTunnel = false;
  bool keepIPv6 = false;  // the run's -keep-ipv6
  bool strict = false;    // the run's -strict
  bool lanDNS = false;    // the run's -lan-dns
  // Bring this connection back when the service starts after the machine restarted (daemon/resume.h);
  // after a restart of the service alone it comes back anyway.
  bool reconnectAfterRestart = false;
  bool operator==(const ConnectRequest&) const = default;
};

struct Request {
  RequestType type = RequestType::Status;
  ConnectRequest connect;  // only for RequestType::Connect
};

// One request line without its line end. The error text is what the error event says.
Result<Request> ParseRequest(std::string_view line);

// Each event as one line, its line end included.
std::string RenderState(const conn::State& state);
std::string RenderLog(std::string_view line);
std::string RenderError(std::string_view message);
// `list` is keycache::SavedKeysJson's object; its members become the event's.
std::string RenderKeys(const jsonx::Json& list);

}  // namespace service
