#include "servicewire.h"

#include <array>

#include "base/json.h"
#include "base/strings.h"

namespace servicewire {
namespace {

using jsonx::Json;

struct KindName {
  std::string_view name;
  EventKind kind;
};
constexpr std::array kKinds = {KindName{"state", EventKind::State}, KindName{"log", EventKind::Log},
                               KindName{"error", EventKind::Error}, KindName{"keys", EventKind::Keys}};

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
  return fail(name.empty() ? "member \"event\" is missing" : "unknown event \"" + name + "\"");
}

// The text member `name`, which must be there.
Status required(const Json& object, std::string_view name, std::string& out) {
  if (jsonx::member(object, name) == nullptr) return fail("member \"" + std::string(name) + "\" is missing");
  return jsonx::getString(object, name, out);
}

Status readState(const Json& object, Event& out) {
  if (auto r = required(object, "state", out.state); !r) return r;
  int64_t attempt = 0;
  for (auto r : {jsonx::getString(object, "phase", out.phase), jsonx::getString(object, "reason", out.reason),
                 jsonx::getString(object, "error", out.error), jsonx::getInt(object, "attempt", attempt)}) {
    if (!r) return r;
  }
  out.attempt = static_cast<int>(attempt);
  return {};
}

std::string phaseStatus(std::string_view phase) {
  if (phase == "signing in") return std::string(status::Auth);
  if (phase == "starting relay" || phase == "waiting for relay") return std::string(status::FreeTurn);
  // The relay client is ready before the engine writes the WireGuard configuration it brings up.
  if (phase == "bringing tunnel up") return std::string(status::DTLS);
  return std::string(status::Starting);
}

}  // namespace

Result<Event> parseEvent(std::string_view line) {
  auto parsed = jsonx::parse(line);
  if (!parsed) return fail(parsed.error());
  if (auto r = jsonx::expectObject(*parsed, "event"); !r) return fail(r.error());
  if (auto r = checkVersion(*parsed); !r) return fail(r.error());
  auto kind = kindOf(*parsed);
  if (!kind) return fail(kind.error());
  Event event{.kind = *kind};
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
  return jsonx::encodeCompact(r) + "\n";
}

std::string request(std::string_view type) {
  Json r;
  r["v"] = kVersion;
  r["type"] = type;
  return jsonx::encodeCompact(r) + "\n";
}

std::optional<status::Change> statusOf(const Event& e) {
  auto word = [](std::string_view w) { return status::Change{std::string(w), {}}; };
  if (e.state == "idle") return word(status::Idle);
  if (e.state == "connecting") return word(phaseStatus(e.phase));
  if (e.state == "connected") return word(status::Connected);
  if (e.state == "reconnecting") return word(status::Reconnecting);
  if (e.state == "waiting for network") return word(status::WaitingForNetwork);
  if (e.state == "failed") {
    return status::Change{std::string(status::Error), e.error.empty() ? "the connection failed" : e.error};
  }
  return std::nullopt;
}

bool active(const Event& e) {
  return e.state == "connecting" || e.state == "connected" || e.state == "reconnecting" ||
         e.state == "waiting for network";
}

}  // namespace servicewire
