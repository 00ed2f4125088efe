/*
 * Turns one request line into a checked Request and builds the event lines sent back. Parsing goes
 * from the outside in: length, JSON, object, version, type, then the remaining members one by one;
 * the first fault found becomes the error returned. Every event starts from one helper that sets
 * the version and kind, and ends in another that encodes it with its line end. Nothing is kept
 * between calls.
 */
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
// Names are matched exactly, case included; a new RequestType stays out of a client's reach until
// it has an entry here.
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

// Looks the name up among the flags, then among the strings; a name in neither is refused. A
// string is stored before its content is checked, so `out` may hold a bad value after a failure
// and must be discarded, as ParseRequest does.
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
  // These messages name the member but not its value, which may be the password.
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
  // The type is tested before the value is read, so a version sent as the string "1" is refused,
  // not converted.
  if (!v->is_number_integer() || v->get<int64_t>() != kVersion) {
    return fail("unsupported protocol version " + jsonx::encodeCompact(*v) + " (this service speaks " +
                std::to_string(kVersion) + ")");
  }
  return {};
}

// JSON escapes line breaks inside strings, so the one added here is what a reader can split events
// on.
std::string line(const Json& event) {
  return jsonx::encodeCompact(event) + "\n";
}

Json eventOf(std::string_view kind) {
  Json event;
  event["v"] = kVersion;
  event["event"] = kind;
  return event;
}

}  // namespace

Result<Request> ParseRequest(std::string_view text) {
  // Tested before parsing, so an oversized line costs no parse: 65536 bytes pass, 65537 do not.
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
    // Only connect takes further members: a status request with a "key" fails here, even if the
    // key is empty.
    if (request.type != RequestType::Connect) return fail("unknown member \"" + name + "\"");
    if (auto r = readConnectMember(name, value, request.connect); !r) return fail(r.error());
  }
  return request;
}

std::string RenderState(const conn::State& state) {
  Json event = eventOf("state");
  conn::addTo(event, state);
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
  // Copied after the common members, so a "v" or "event" in the list would replace the event's
  // own.
  for (const auto& [name, value] : list.items()) event[name] = value;
  return line(event);
}

}  // namespace service
