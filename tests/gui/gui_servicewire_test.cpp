// The panel's side of the engine service's protocol: event lines to status words, requests the
// service's own parser accepts, and the service's own event lines read back.
#include <gtest/gtest.h>

#include "daemon/protocol.h"
#include "servicewire.h"

namespace {

using servicewire::EventKind;

// Checks both directions of the line protocol between the panel and the service. Event lines go
// through parseEvent, which yields an event or an error with a message; statusOf and active then
// turn a state event into a status word, an optional last error and a flag. In the other
// direction, requests built by servicewire are handed to service::ParseRequest, and lines from the
// service's Render functions come back through parseEvent, so a format changed on one side alone
// fails here. A StateCase row holds one event line with the results expected of it.
struct StateCase {
  const char* line;
  const char* status;
  const char* lastError;  // nullptr: the status sets none
  bool active;
};

// Runs parseEvent, statusOf and active over each row, so a change to the mapping from state to
// word shows as one failing row, named by its line.
TEST(ServiceWire, StateEventsReadAsStatusWords) {
  // The word depends on more than the state: two relay phases share "Starting free-turn…", and a
  // connected state with an empty tunnel name asks for a manual import instead of reading
  // "Connected". A failed state with a cause not known here is still accepted, and its empty error
  // is replaced by "the connection failed". Reconnecting and waiting for network count as active;
  // only idle and failed do not.
  const StateCase cases[] = {
      {R"({"v":1,"event":"state","state":"idle"})", "Idle", nullptr, false},
      {R"({"v":1,"event":"state","state":"connecting","phase":"preparing"})", "Starting…", nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"signing in"})", "Authenticating…", nullptr,
       true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"downloading relay client"})",
       "Starting free-turn…", nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"waiting for relay"})", "Starting free-turn…",
       nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"bringing tunnel up"})", "DTLS established",
       nullptr, true},
      {R"({"v":1,"event":"state","state":"connected","since":1,"tunnel":"xturn0","rx":0,"tx":0})",
       "Connected", nullptr, true},
      {R"({"v":1,"event":"state","state":"connected","since":1,"tunnel":"","rx":0,"tx":0})",
       "DTLS up — import WireGuard.conf manually", nullptr, true},
      {R"({"v":1,"event":"state","state":"reconnecting","reason":"relay exited","attempt":2,"nextTry":5})",
       "Reconnecting…", nullptr, true},
      {R"({"v":1,"event":"state","state":"waiting for network","reason":"no default route"})",
       "Waiting for network", nullptr, true},
      {R"({"v":1,"event":"state","state":"failed","cause":"key not found","error":"key \"x\" not found"})",
       "Error", "key \"x\" not found", false},
      {R"({"v":1,"event":"state","state":"failed","cause":"from the future","error":""})", "Error",
       "the connection failed", false},
      // Members this panel does not know are a newer service's business.
      {R"({"v":1,"event":"state","state":"connected","since":1,"tunnel":"xturn0","rx":0,"tx":0,"x":[1]})",
       "Connected", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = servicewire::parseEvent(c.line);
    // Fatal on purpose, since the lines below dereference the event.
    ASSERT_TRUE(event) << event.error().message();
    ASSERT_EQ(event->kind, EventKind::State);
    auto change = servicewire::statusOf(*event);
    EXPECT_EQ(change.status, c.status);
    // Both sides turn "no error" into "(none)", so an absent last error matches only a nullptr
    // row. An error that is present but empty would compare as "" and fail.
    EXPECT_EQ(change.lastError.value_or("(none)"), c.lastError ? c.lastError : "(none)");
    EXPECT_EQ(servicewire::active(*event), c.active);
  }
}

// A state the panel cannot read is refused whole, never guessed at: the last good one stays.
TEST(ServiceWire, StatesThatDoNotReadAreRefused) {
  // Each line is well-formed JSON of version 1 with a known event, so the refusal has to come from
  // the state's own members: an unknown state, an unknown phase, a time given as text, a negative
  // attempt.
  for (const char* line : {R"({"v":1,"event":"state","state":"hibernating"})",
                           R"({"v":1,"event":"state","state":"connecting","phase":"asking the oracle"})",
                           R"({"v":1,"event":"state","state":"connected","since":"10:00"})",
                           R"({"v":1,"event":"state","state":"reconnecting","attempt":-1})"}) {
    EXPECT_FALSE(servicewire::parseEvent(line)) << line;
  }
}

TEST(ServiceWire, LogAndErrorEvents) {
  // In the raw literal the backslashes reach the parser as JSON escapes. The expected text has
  // bare quotes, so this checks unescaping as well as the multi-byte dash coming through
  // unchanged.
  auto log = servicewire::parseEvent(R"({"v":1,"event":"log","line":"[cli] connected via xturn0 — \"ok\""})");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->kind, EventKind::Log);
  EXPECT_EQ(log->line, "[cli] connected via xturn0 — \"ok\"");
  auto error = servicewire::parseEvent(R"({"v":1,"event":"error","error":"not permitted"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, EventKind::Error);
  EXPECT_EQ(error->error, "not permitted");
}

TEST(ServiceWire, MalformedEventsAreErrors) {
  // The error column is a fragment that must occur in the message, so a row may give a whole
  // phrase or just the name of the offending member. Version 1.5 is not rounded down to 1, the
  // text "1" is not taken for the number, and a null line counts as missing.
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"connected", "invalid JSON"},
      {"", "invalid JSON"},
      {R"({"v":1,"event":"state","state":"idle")", "invalid JSON"},
      {R"(["v",1])", "event"},
      {R"({"event":"state","state":"idle"})", "member \"v\" is missing"},
      {R"({"v":2,"event":"state","state":"idle"})", "unsupported protocol version 2"},
      {R"({"v":"1","event":"state","state":"idle"})", "unsupported protocol version \"1\""},
      {R"({"v":1.5,"event":"state","state":"idle"})", "unsupported protocol version"},
      {R"({"v":1,"state":"idle"})", "member \"event\" is missing"},
      {R"({"v":1,"event":"progress"})", "unknown event \"progress\""},
      {R"({"v":1,"event":7})", "event"},
      {R"({"v":1,"event":"state"})", "member \"state\" is missing"},
      {R"({"v":1,"event":"state","state":3})", "state"},
      {R"({"v":1,"event":"state","state":"reconnecting","attempt":"2"})", "attempt"},
      {R"({"v":1,"event":"state","state":"failed","error":false})", "error"},
      {R"({"v":1,"event":"log"})", "member \"line\" is missing"},
      {R"({"v":1,"event":"log","line":null})", "member \"line\" is missing"},
      {R"({"v":1,"event":"error"})", "member \"error\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = servicewire::parseEvent(c.line);
    ASSERT_FALSE(event);
    EXPECT_NE(event.error().message().find(c.error), std::string::npos) << event.error().message();
  }
}

// The service's own parser is the judge of what the panel sends.
TEST(ServiceWire, RequestsAreWhatTheServiceAccepts) {
  // Blanks around each value are gone by the time the service has parsed the request. The quote
  // and the backslash inside the password must survive, which needs JSON escaping on the panel's
  // side.
  auto parsed = service::ParseRequest(servicewire::connectRequest(" alice ", "pa\"ss\\word ", " wg-turn:home",
                                                                  "https://panel.example ", false));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->type, service::RequestType::Connect);
  EXPECT_EQ(parsed->connect.login, "alice");
  EXPECT_EQ(parsed->connect.password, "pa\"ss\\word");
  EXPECT_EQ(parsed->connect.key, "wg-turn:home");
  EXPECT_EQ(parsed->connect.api, "https://panel.example");
  EXPECT_FALSE(parsed->connect.cacheTunnel);

  // From the cache alone: neither login nor password leaves the panel.
  const std::string cached = servicewire::connectRequest("alice", "secret", "wg-turn:home", "", true);
  // The raw text is searched for the password, because a parser that dropped the member would hide
  // a leak. The login is covered by the empty value after parsing.
  EXPECT_EQ(cached.find("secret"), std::string::npos);
  EXPECT_EQ(cached.back(), '\n');
  // The newline just checked ends the line on the wire and is not part of the JSON, so it is cut
  // off first.
  parsed = service::ParseRequest(cached.substr(0, cached.size() - 1));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->connect.cacheTunnel);
  EXPECT_EQ(parsed->connect.login, "");
  EXPECT_EQ(parsed->connect.password, "");
  // The options argument was left out of this call, so these checks pin its defaults: all three
  // choices are off.
  EXPECT_FALSE(parsed->connect.keepIPv6);
  EXPECT_FALSE(parsed->connect.strict);

  EXPECT_FALSE(parsed->connect.lanDNS);

  // The protection and DNS choices travel with the request, each on its own.
  for (auto [keepIPv6, strict, lanDNS] :
       {std::tuple{true, false, false}, std::tuple{false, true, false}, std::tuple{false, false, true}}) {
    // One flag is on per round, so crossed members cannot cancel out: if strict and lanDNS were
    // swapped, the second round would come back with lanDNS set and strict clear.
    parsed = service::ParseRequest(servicewire::connectRequest(
        "alice", "pw", "k", "", false, {.keepIPv6 = keepIPv6, .strict = strict, .lanDNS = lanDNS}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->connect.keepIPv6, keepIPv6);
    EXPECT_EQ(parsed->connect.strict, strict);
    EXPECT_EQ(parsed->connect.lanDNS, lanDNS);
  }

  for (auto [type, want] : {std::pair{"subscribe", service::RequestType::Subscribe},
                            std::pair{"disconnect", service::RequestType::Disconnect},
                            std::pair{"status", service::RequestType::Status}}) {
    // These requests carry nothing but their type; the last character, the line end, is removed
    // before parsing.
    const std::string line = servicewire::request(type);
    auto r = service::ParseRequest(line.substr(0, line.size() - 1));
    ASSERT_TRUE(r) << type << ": " << r.error().message();
    EXPECT_EQ(r->type, want);
  }
}

// And the panel reads every state the service can send, in the service's own rendering, as the
// same value.
TEST(ServiceWire, ReadsTheServicesOwnEvents) {
  // The connected row fills in the relay path, handshake age and byte counters too, so those
  // members have to make the round trip as well.
  const std::pair<conn::State, const char*> cases[] = {
      {conn::Idle{}, "Idle"},
      {conn::Connecting{conn::Phase::SigningIn}, "Authenticating…"},
      {conn::Connected{.since = 9,
                       .tunnel = "xturn0",
                       .relay = conn::RelayPath{1, 2, "udp"},
                       .handshakeAge = 3,
                       .rxBytes = 10,
                       .txBytes = 20},
       "Connected"},
      {conn::Reconnecting{"relay exited", 3, 99}, "Reconnecting…"},
      {conn::WaitingForNetwork{"no route"}, "Waiting for network"},
      {conn::Failed{conn::Cause::WrongCredentials, "auth: HTTP 401"}, "Error"},
  };
  for (const auto& [state, word] : cases) {
    std::string line = service::RenderState(state);
    SCOPED_TRACE(line);
    line.pop_back();
    auto event = servicewire::parseEvent(line);
    ASSERT_TRUE(event) << event.error().message();
    // Compares the whole value, not just the word: losing the 3 or the 99 of the reconnecting row
    // would leave its status word right and still fail here.
    EXPECT_EQ(event->state, state);
    EXPECT_EQ(servicewire::statusOf(*event).status, word);
  }
  // Log lines get the same treatment: rendered by the service, stripped of the last character,
  // read by the panel.
  std::string log = service::RenderLog("[cli] logging in");
  log.pop_back();
  auto event = servicewire::parseEvent(log);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, "[cli] logging in");
}

}  // namespace
