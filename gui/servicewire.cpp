/*
 * Translates between the service's line protocol and the panel's types. Incoming lines go through
 * parseEvent, which checks the JSON, the version and the event name before it reads the members of
 * that kind, and returns an error at the first step that fails. Outgoing requests are built as
 * compact JSON objects with a version and a type, ended by a newline. statusOf and active then
 * read a parsed state for the link.
 */
#include "servicewire.h"

#include <array>

#include "base/json.h"
#include "base/strings.h"
#include "connview.h"

namespace servicewire {
namespace {

using jsonx::Json;

// Ties an event's name on the wire to its kind. A new kind needs a row in kKinds and a case in
// parseEvent; without the row it is refused as unknown.
struct KindName {
  std::string_view name;
  EventKind kind;
};
constexpr std::array kKinds = {KindName{"state", EventKind::State}, KindName{"log", EventKind::Log},
                               KindName{"error", EventKind::Error}, KindName{"keys", EventKind::Keys}};

// The version must be a JSON integer: the right number written as text or with a fraction is
// refused too.
Status checkVersion(const Json& object) {
  const Json* v = jsonx::member(object, "v");
  if (v == nullptr) return fail("member \"v\" is missing");
  if (!v->is_number_integer() || v->get<int64_t>() != kVersion) {
    return fail("unsupported protocol version " + jsonx::encodeCompact(*v) + " (this panel speaks " +
                std::to_string(kVersion) + ")");
  }
  return {};
}

Result<EventKind> kindOf(const Json& object) {
  std::string name;
  if (auto r = jsonx::getString(object, "event", name); !r) return fail(r.error());
  for (const auto& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  // An empty name is reported in the same way as an absent member.
  return fail(name.empty() ? "member \"event\" is missing" : "unknown event \"" + name + "\"");
}

// The text member `name`, which must be there.
Status required(const Json& object, std::string_view name, std::string& out) {
  // Only absence is an error here: an empty string passes, so an empty log line is a valid event.
  if (jsonx::member(object, name) == nullptr) return fail("member \"" + std::string(name) + "\" is missing");
  return jsonx::getString(object, name, out);
}

Status readState(const Json& object, Event& out) {
  // Takes the whole event object, as the state's members sit beside "v" and "event".
  auto state = conn::fromJson(object);
  if (!state) return fail(state.error());
  out.state = std::move(*state);
  return {};
}

}  // namespace

Result<Event> parseEvent(std::string_view line) {
  auto parsed = jsonx::parse(line);
  if (!parsed) return fail(parsed.error());
  if (auto r = jsonx::expectObject(*parsed, "event"); !r) return fail(r.error());
  // Checked before the kind, so an event of another protocol version is reported as that and not
  // as an unknown event.
  if (auto r = checkVersion(*parsed); !r) return fail(r.error());
  auto kind = kindOf(*parsed);
  if (!kind) return fail(kind.error());
  Event event{.kind = *kind};
  // Holds the outcome of whichever case runs, so one check after the switch covers them all.
  Status read;
  switch (event.kind) {
    case EventKind::State:
      read = readState(*parsed, event);
      break;
    case EventKind::Log:
      read = required(*parsed, "line", event.line);
      break;
    case EventKind::Error:
      read = required(*parsed, "error", event.error);
      break;
    case EventKind::Keys: {
      auto keys = keylist::fromJson(*parsed);
      if (keys) event.keys = std::move(*keys);
      read = keys ? Status{} : Status(fail(keys.error()));
      break;
    }
  }
  if (!read) return fail(read.error());
  return event;
}

std::string connectRequest(std::string_view login, std::string_view password, std::string_view key,
                           std::string_view api, bool cacheTunnel, enginelink::Protection protection) {
  Json r;
  r["v"] = kVersion;
  r["type"] = "connect";
  // With a cached tunnel the login and password are left out altogether, not sent empty.
  if (!cacheTunnel) {
    r["login"] = str::trim(login);
    r["password"] = str::trim(password);
  }
  r["key"] = str::trim(key);
  r["api"] = str::trim(api);
  r["cacheTunnel"] = cacheTunnel;
  r["keepIPv6"] = protection.keepIPv6;
  r["strict"] = protection.strict;
  r["lanDNS"] = protection.lanDNS;
  // Only when asked for: a service from before the option refuses a member it does not know.
  if (protection.reconnectAfterRestart) r["reconnectAfterRestart"] = true;
  // JSON escapes line breaks inside strings, so this newline is the only one and a request stays
  // one line.
  return jsonx::encodeCompact(r) + "\n";
}

// For requests that carry nothing but their type, such as "subscribe", "keys" and "disconnect".
std::string request(std::string_view type) {
  Json r;
  r["v"] = kVersion;
  r["type"] = type;
  return jsonx::encodeCompact(r) + "\n";
}

// Only a failed state sets lastError, with a general text when the service gave none. Other states
// leave it unset, and onState then keeps the error stored earlier.
status::Change statusOf(const Event& e) {
  status::Change change{connview::statusWord(e.state), {}};
  if (const auto* failed = std::get_if<conn::Failed>(&e.state)) {
    change.lastError = failed->error.empty() ? "the connection failed" : failed->error;
  }
  return change;
}

// Defined by exclusion: everything but Idle and Failed counts, so a state type added to
// conn::State is active until it is named here.
bool active(const Event& e) {
  return !std::holds_alternative<conn::Idle>(e.state) && !std::holds_alternative<conn::Failed>(e.state);
}

}  // namespace servicewire
