#include "daemon/protocol.h"

#include <array>
#include <charconv>

#include "base/json.h"

namespace service {
namespace {

using jsonx::Json;

struct TypeName {
  std::string_view name;
  RequestType type;
};
constexpr std::array kTypes = {
    TypeName{"connect", RequestType::Connect}, TypeName{"disconnect", RequestType::Disconnect},
    TypeName{"status", RequestType::Status}, TypeName{"subscribe", RequestType::Subscribe},
    TypeName{"keys", RequestType::Keys}};

Result<RequestType> requestType(const Json& value) {
  if (!value.is_string()) return fail("member \"type\" must be a string");
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& t : kTypes) {
    if (t.name == text) return t.type;
  }
  return fail("unknown request type " + jsonx::encodeCompact(value));
}

Status readConnectMember(const std::string& name, const Json& value, ConnectRequest& out) {
  bool* flag = name == "cacheTunnel"             ? &out.cacheTunnel
               : name == "keepIPv6"              ? &out.keepIPv6
               : name == "strict"                ? &out.strict
               : name == "lanDNS"                ? &out.lanDNS
               : name == "reconnectAfterRestart" ? &out.reconnectAfterRestart
                                                 : nullptr;
  if (flag != nullptr) {
    if (!value.is_boolean()) return fail("member \"" + name + "\" must be true or false");
    *flag = value.get<bool>();
    return {};
  }
  std::string* field = name == "login"      ? &out.login
                       : name == "password" ? &out.password
                       : name == "key"      ? &out.key
                       : name == "api"      ? &out.api
                                            : nullptr;
  if (field == nullptr) return fail("unknown member \"" + name + "\"");
  if (!value.is_string()) return fail("member \"" + name + "\" must be a string");
  *field = value.get<std::string>();
  // Each value becomes one argument of the run, or (the password) the one line it reads: a NUL
  // would cut it short and a line break would end it early.
  if (field->find('\0') != std::string::npos || field->find_first_of("\r\n") != std::string::npos) {
    return fail("member \"" + name + "\" must not contain a NUL or a line break");
  }
  return {};
}

// The version decides how everything else is read, so it is checked before anything else.
Status checkVersion(const Json& object) {
  auto v = object.find("v");
  if (v == object.end()) return fail("member \"v\" is missing");
  if (!v->is_number_integer() || v->get<int64_t>() != kVersion) {
    return fail("unsupported protocol version " + jsonx::encodeCompact(*v) + " (this service speaks " +
                std::to_string(kVersion) + ")");
  }
  return {};
}

std::string line(const Json& event) {
  return jsonx::encodeCompact(event) + "\n";
}

Json eventOf(std::string_view kind) {
  Json event;
  event["v"] = kVersion;
  event["event"] = kind;
  return event;
}

// The text after `marker` up to the end of the line.
std::string after(std::string_view line, size_t pos, std::string_view marker) {
  return std::string(line.substr(pos + marker.size()));
}

// "<reason> (attempt N, in X s)" → reason and N; a line of another shape keeps all as the reason.
StateEvent reconnecting(std::string_view text) {
  StateEvent event{.state = State::Reconnecting};
  auto open = text.rfind(" (attempt ");
  if (open == std::string_view::npos) {
    event.reason = std::string(text);
    return event;
  }
  event.reason = std::string(text.substr(0, open));
  auto digits = text.substr(open + std::string_view(" (attempt ").size());
  std::from_chars(digits.data(), digits.data() + digits.size(), event.attempt);
  return event;
}

StateEvent connecting(std::string phase) {
  return StateEvent{.state = State::Connecting, .phase = std::move(phase)};
}

}  // namespace

Result<Request> ParseRequest(std::string_view text) {
  if (text.size() > kMaxLine) return fail("request longer than " + std::to_string(kMaxLine) + " bytes");
  auto parsed = jsonx::parse(text);
  if (!parsed) return fail(parsed.error());
  const Json& object = *parsed;
  if (!object.is_object()) return fail("a request must be a JSON object");
  if (auto v = checkVersion(object); !v) return fail(v.error());
  auto type = object.find("type");
  if (type == object.end()) return fail("member \"type\" is missing");
  auto kind = requestType(*type);
  if (!kind) return fail(kind.error());

  Request request{.type = *kind};
  for (const auto& [name, value] : object.items()) {
    if (name == "v" || name == "type") continue;
    if (request.type != RequestType::Connect) return fail("unknown member \"" + name + "\"");
    if (auto r = readConnectMember(name, value, request.connect); !r) return fail(r.error());
  }
  return request;
}

std::string_view StateName(State state) {
  switch (state) {
    case State::Idle:
      return "idle";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Reconnecting:
      return "reconnecting";
    case State::WaitingForNetwork:
      return "waiting for network";
    case State::Failed:
      return "failed";
  }
  return "idle";
}

std::string RenderState(const StateEvent& s) {
  Json event = eventOf("state");
  event["state"] = StateName(s.state);
  if (s.state == State::Connecting) event["phase"] = s.phase;
  if (s.state == State::Reconnecting) {
    event["reason"] = s.reason;
    event["attempt"] = s.attempt;
  }
  if (s.state == State::WaitingForNetwork) event["reason"] = s.reason;
  if (s.state == State::Failed) event["error"] = s.error;
  return line(event);
}

std::string RenderLog(std::string_view text) {
  Json event = eventOf("log");
  event["line"] = text;
  return line(event);
}

std::string RenderError(std::string_view message) {
  Json event = eventOf("error");
  event["error"] = message;
  return line(event);
}

std::string RenderKeys(const Json& list) {
  Json event = eventOf("keys");
  for (const auto& [name, value] : list.items()) event[name] = value;
  return line(event);
}

std::optional<StateEvent> StateFromLine(std::string_view text, const StateEvent& current) {
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  // The relay client's own output is echoed with its tag first; whatever it says, it is not the
  // engine's word about the connection.
  auto tag = text.find('[');
  const bool relayLine = tag != std::string_view::npos && text.substr(tag).starts_with("[freeturn] ");
  if (relayLine) {
    if (current.state != State::Idle && current.state != State::Connecting) return std::nullopt;
    std::string phase = has("[freeturn] starting")       ? "starting relay"
                        : has("[freeturn] listen ready") ? "waiting for relay"
                                                         : "";
    if (phase.empty() || phase == current.phase) return std::nullopt;
    return connecting(std::move(phase));
  }
  if (auto at = text.find("[cli] error: "); at != std::string_view::npos) {
    return StateEvent{.state = State::Failed, .error = after(text, at, "[cli] error: ")};
  }
  if (auto at = text.find("[cli] reconnecting: "); at != std::string_view::npos) {
    return reconnecting(after(text, at, "[cli] reconnecting: "));
  }
  if (auto at = text.find("[cli] waiting for network: "); at != std::string_view::npos) {
    return StateEvent{.state = State::WaitingForNetwork,
                      .reason = after(text, at, "[cli] waiting for network: ")};
  }
  if (has("[cli] connected via ") || has("[cli] free-turn is up; WireGuard left to you") ||
      has("[cli] relay ready again") || has("[cli] tunnel: first handshake")) {
    return StateEvent{.state = State::Connected};
  }
  // Phases only while the first connection is being made: the same lines during a reconnection
  // belong to the reconnection.
  if (current.state != State::Idle && current.state != State::Connecting) return std::nullopt;
  std::string phase;
  if (has("[cli] logging in") || has("[cli] trying cached session") || has("[cli] offline mode") ||
      has("[cli] -cache-tunnel: ")) {
    phase = "signing in";
  } else if (has("[cli] WireGuard conf ")) {
    phase = "bringing tunnel up";
  }
  if (phase.empty() || phase == current.phase) return std::nullopt;
  return connecting(std::move(phase));
}

}  // namespace service
