// The panel's side of the engine service's protocol: event lines to status words, requests the
// service's own parser accepts, and the service's own event lines read back.
#include <gtest/gtest.h>

#include "daemon/protocol.h"
#include "servicewire.h"

namespace {

using servicewire::EventKind;

struct StateCase {
  const char* line;
  const char* status;
  const char* lastError;  // nullptr: the status sets none
  bool active;
};

TEST(ServiceWire, StateEventsReadAsStatusWords) {
  const StateCase cases[] = {
      {R"({"v":1,"event":"state","state":"idle"})", "Idle", nullptr, false},
      {R"({"v":1,"event":"state","state":"connecting","phase":"starting"})", "Starting…", nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"undoing an earlier run"})", "Starting…",
       nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"signing in"})", "Authenticating…", nullptr,
       true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"starting relay"})", "Starting free-turn…",
       nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"waiting for relay"})", "Starting free-turn…",
       nullptr, true},
      {R"({"v":1,"event":"state","state":"connecting","phase":"bringing tunnel up"})", "DTLS established",
       nullptr, true},
      // A phase a newer service names still reads as a connection being made.
      {R"({"v":1,"event":"state","state":"connecting","phase":"asking the oracle"})", "Starting…", nullptr,
       true},
      {R"({"v":1,"event":"state","state":"connected"})", "Connected", nullptr, true},
      {R"({"v":1,"event":"state","state":"reconnecting","reason":"relay exited","attempt":2})",
       "Reconnecting…", nullptr, true},
      {R"({"v":1,"event":"state","state":"waiting for network","reason":"no default route"})",
       "Waiting for network", nullptr, true},
      {R"({"v":1,"event":"state","state":"failed","error":"sign-in: wrong password"})", "Error",
       "sign-in: wrong password", false},
      {R"({"v":1,"event":"state","state":"failed"})", "Error", "the connection failed", false},
      // Members this panel does not know are a newer service's business.
      {R"({"v":1,"event":"state","state":"connected","since":"10:00","x":[1]})", "Connected", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = servicewire::parseEvent(c.line);
    ASSERT_TRUE(event) << event.error().message();
    ASSERT_EQ(event->kind, EventKind::State);
    auto change = servicewire::statusOf(*event);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->status, c.status);
    EXPECT_EQ(change->lastError.value_or("(none)"), c.lastError ? c.lastError : "(none)");
    EXPECT_EQ(servicewire::active(*event), c.active);
  }
}

TEST(ServiceWire, UnknownStateChangesNothing) {
  auto event = servicewire::parseEvent(R"({"v":1,"event":"state","state":"hibernating"})");
  ASSERT_TRUE(event);
  EXPECT_FALSE(servicewire::statusOf(*event));
  EXPECT_FALSE(servicewire::active(*event));
}

TEST(ServiceWire, LogAndErrorEvents) {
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
  EXPECT_EQ(cached.find("secret"), std::string::npos);
  EXPECT_EQ(cached.back(), '\n');
  parsed = service::ParseRequest(cached.substr(0, cached.size() - 1));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->connect.cacheTunnel);
  EXPECT_EQ(parsed->connect.login, "");
  EXPECT_EQ(parsed->connect.password, "");
  EXPECT_FALSE(parsed->connect.keepIPv6);
  EXPECT_FALSE(parsed->connect.strict);

  EXPECT_FALSE(parsed->connect.lanDNS);

  // The protection and DNS choices travel with the request, each on its own.
  for (auto [keepIPv6, strict, lanDNS] :
       {std::tuple{true, false, false}, std::tuple{false, true, false}, std::tuple{false, false, true}}) {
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
    const std::string line = servicewire::request(type);
    auto r = service::ParseRequest(line.substr(0, line.size() - 1));
    ASSERT_TRUE(r) << type << ": " << r.error().message();
    EXPECT_EQ(r->type, want);
  }
}

// And the panel reads every state the service can send, in the service's own rendering.
TEST(ServiceWire, ReadsTheServicesOwnEvents) {
  using service::State;
  const struct {
    service::StateEvent event;
    const char* status;
  } cases[] = {
      {{.state = State::Idle}, "Idle"},
      {{.state = State::Connecting, .phase = "signing in"}, "Authenticating…"},
      {{.state = State::Connected}, "Connected"},
      {{.state = State::Reconnecting, .reason = "relay exited", .attempt = 3}, "Reconnecting…"},
      {{.state = State::WaitingForNetwork, .reason = "no route"}, "Waiting for network"},
      {{.state = State::Failed, .error = "sign-in: wrong password"}, "Error"},
  };
  for (const auto& c : cases) {
    std::string line = service::RenderState(c.event);
    SCOPED_TRACE(line);
    line.pop_back();
    auto event = servicewire::parseEvent(line);
    ASSERT_TRUE(event) << event.error().message();
    auto change = servicewire::statusOf(*event);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->status, c.status);
    EXPECT_EQ(event->attempt, c.event.attempt);
    EXPECT_EQ(change->lastError.value_or(""), c.event.error);
  }
  std::string log = service::RenderLog("[cli] logging in");
  log.pop_back();
  auto event = servicewire::parseEvent(log);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, "[cli] logging in");
}

}  // namespace
