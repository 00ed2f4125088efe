/*
 * Turns a connection state into a flat JSON object and back. Writing goes from encode through
 * toJson to addTo, which stores the state's word under "state" and that state's own members beside
 * it. Reading goes from decode through fromJson, which takes the word, to stateFrom, which picks
 * the members to read by it. The words and member names are spelled out separately on the two
 * sides, so a change to one needs the same change in the other.
 */
#include "base/connstate.h"

#include <array>
#include <utility>

namespace conn {
namespace {

using jsonx::Json;

// Serves both directions, so a phase added to the enum needs a row here: without one it is written
// as the fallback of phaseName and comes back as a different phase.
constexpr std::array<std::pair<Phase, std::string_view>, 6> kPhases = {{
    {Phase::Preparing, "preparing"},
    {Phase::SigningIn, "signing in"},
    {Phase::DownloadingRelay, "downloading relay client"},
    {Phase::StartingRelay, "starting relay"},
    {Phase::WaitingForRelay, "waiting for relay"},
    {Phase::BringingUp, "bringing tunnel up"},
}};

// Merges several lambdas into one callable by inheriting their call operators, so that std::visit
// picks the lambda by the type the state holds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the macOS toolchain's clang).
template <class... F>
Overload(F...) -> Overload<F...>;

// A count read from outside text: present members must be whole numbers of at least zero.
Status getCount(const Json& object, std::string_view name, int64_t& out) {
  // The callers set their targets to a default first, which is what remains when the member is
  // absent.
  if (auto r = jsonx::getInt(object, name, out); !r) return r;
  if (out < 0) return fail("member \"" + std::string(name) + "\" must not be negative");
  return {};
}

Result<RelayPath> relayFrom(const Json& value) {
  if (auto r = jsonx::expectObject(value, "relay"); !r) return fail(r.error());
  RelayPath path;
  int64_t link = 0, links = 0;
  if (auto r = getCount(value, "link", link); !r) return fail(r.error());
  if (auto r = getCount(value, "links", links); !r) return fail(r.error());
  // getCount has already refused negatives, so the upper bound is all that is left to check before
  // narrowing to int: 2147483647 passes, 2147483648 is an error.
  if (link > INT32_MAX || links > INT32_MAX) return fail("relay link out of range");
  path.link = static_cast<int>(link);
  path.links = static_cast<int>(links);
  if (auto r = jsonx::getString(value, "transport", path.transport); !r) return fail(r.error());
  return path;
}

Result<State> connectedFrom(const Json& object) {
  Connected c;
  int64_t rx = 0, tx = 0;
  if (auto r = getCount(object, "since", c.since); !r) return fail(r.error());
  if (auto r = jsonx::getString(object, "tunnel", c.tunnel); !r) return fail(r.error());
  // Without this member the path stays unset, which differs from a path whose link and links are
  // both zero.
  if (const Json* relay = jsonx::member(object, "relay")) {
    auto path = relayFrom(*relay);
    if (!path) return fail(path.error());
    c.relay = *path;
  }
  // Presence is tested first because getCount alone could not tell an absent age from an age of 0
  // seconds; absent leaves the optional empty.
  if (jsonx::member(object, "handshakeAge") != nullptr) {
    int64_t age = 0;
    if (auto r = getCount(object, "handshakeAge", age); !r) return fail(r.error());
    c.handshakeAge = age;
  }
  if (auto r = getCount(object, "rx", rx); !r) return fail(r.error());
  if (auto r = getCount(object, "tx", tx); !r) return fail(r.error());
  // Neither value can be negative after getCount, so the conversion to unsigned keeps it as it is.
  c.rxBytes = static_cast<uint64_t>(rx);
  c.txBytes = static_cast<uint64_t>(tx);
  return State{std::move(c)};
}

// Expects an object whose "state" word the caller has already taken out. Members that do not
// belong to the named state are not looked at.
Result<State> stateFrom(const Json& object, std::string_view name) {
  if (name == "idle") return State{Idle{}};
  if (name == "connecting") {
    std::string phase;
    if (auto r = jsonx::getString(object, "phase", phase); !r) return fail(r.error());
    auto p = phaseFromName(phase);
    if (!p) return fail("unknown phase \"" + phase + "\"");
    return State{Connecting{*p}};
  }
  if (name == "connected") return connectedFrom(object);
  if (name == "reconnecting") {
    Reconnecting s;
    if (auto r = jsonx::getString(object, "reason", s.reason); !r) return fail(r.error());
    if (auto r = getCount(object, "attempt", s.attempt); !r) return fail(r.error());
    if (auto r = getCount(object, "nextTry", s.nextTry); !r) return fail(r.error());
    return State{std::move(s)};
  }
  if (name == "waiting for network") {
    WaitingForNetwork s;
    if (auto r = jsonx::getString(object, "reason", s.reason); !r) return fail(r.error());
    return State{std::move(s)};
  }
  if (name == "failed") {
    Failed s;
    std::string cause = "other";
    if (auto r = jsonx::getString(object, "cause", cause); !r) return fail(r.error());
    // An unknown word becomes Other instead of an error, so a failure named by a build with more
    // causes is still read, with its message intact.
    s.cause = causeFromName(cause).value_or(Cause::Other);
    if (auto r = jsonx::getString(object, "error", s.error); !r) return fail(r.error());
    return State{std::move(s)};
  }
  return fail("unknown state \"" + std::string(name) + "\"");
}

}  // namespace

std::string_view phaseName(Phase phase) {
  for (const auto& [p, name] : kPhases) {
    if (p == phase) return name;
  }
  // Reached only by a value without a row in kPhases.
  return "signing in";
}

std::optional<Phase> phaseFromName(std::string_view name) {
  for (const auto& [p, n] : kPhases) {
    if (n == name) return p;
  }
  return std::nullopt;
}

std::string_view stateName(const State& state) {
  // There is no catch-all lambda, so a new kind of state does not compile until it is named here
  // and in addTo. The chain of comparisons in stateFrom gives no such warning and has to be
  // extended by hand.
  return std::visit(Overload{
                        [](const Idle&) -> std::string_view { return "idle"; },
                        [](const Connecting&) -> std::string_view { return "connecting"; },
                        [](const Connected&) -> std::string_view { return "connected"; },
                        [](const Reconnecting&) -> std::string_view { return "reconnecting"; },
                        [](const WaitingForNetwork&) -> std::string_view { return "waiting for network"; },
                        [](const Failed&) -> std::string_view { return "failed"; },
                    },
                    state);
}

// Writes into the caller's object and leaves its other members in place, so a state can sit among
// other data. Members with the names used here are overwritten, but those left from an earlier,
// different state are not removed.
void addTo(Json& object, const State& state) {
  object["state"] = stateName(state);
  std::visit(Overload{
                 [](const Idle&) {},
                 [&](const Connecting& s) { object["phase"] = phaseName(s.phase); },
                 [&](const Connected& s) {
                   object["since"] = s.since;
                   object["tunnel"] = s.tunnel;
                   if (s.relay) {
                     object["relay"] = {{"link", s.relay->link},
                                        {"links", s.relay->links},
                                        {"transport", s.relay->transport}};
                   }
                   // Left out when there is no age, which the reader turns back into an empty
                   // optional.
                   if (s.handshakeAge) object["handshakeAge"] = *s.handshakeAge;
                   object["rx"] = s.rxBytes;
                   object["tx"] = s.txBytes;
                 },
                 [&](const Reconnecting& s) {
                   object["reason"] = s.reason;
                   object["attempt"] = s.attempt;
                   object["nextTry"] = s.nextTry;
                 },
                 [&](const WaitingForNetwork& s) { object["reason"] = s.reason; },
                 [&](const Failed& s) {
                   object["cause"] = causeName(s.cause);
                   object["error"] = s.error;
                 },
             },
             state);
}

Json toJson(const State& state) {
  Json object = Json::object();
  addTo(object, state);
  return object;
}

Result<State> fromJson(const Json& object) {
  if (auto r = jsonx::expectObject(object, "state"); !r) return fail(r.error());
  std::string name;
  if (auto r = jsonx::getString(object, "state", name); !r) return fail(r.error());
  // An empty word is treated like an absent one, so it gets this message and not the one about an
  // unknown state.
  if (name.empty()) return fail("member \"state\" is missing");
  return stateFrom(object, name);
}

std::string encode(const State& state) {
  return jsonx::encodeCompact(toJson(state));
}

Result<State> decode(std::string_view text) {
  auto parsed = jsonx::parse(text);
  if (!parsed) return fail(parsed.error());
  return fromJson(*parsed);
}

// An error that carries no cause becomes Other, and its message is then all that tells what
// happened.
Failed failedBy(const Error& error) {
  return Failed{.cause = error.why().value_or(Cause::Other), .error = error.message()};
}

}  // namespace conn
