/*
 * Pins the JSON text form of a connection state in both directions, and how an error becomes a
 * failed state. Tables drive encode and decode: one holds states with their exact text, one holds
 * text that is accepted though encode would write it differently or not at all, and one holds text
 * that must be refused. The causes are walked by number instead, through causeName and
 * causeFromName, and failedBy is checked against hand-built Failed values. The tests share no
 * state, so they can run in any order.
 */
#include "base/connstate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace conn {
namespace {

TEST(ConnState, EveryStateSurvivesTheRoundTripAndReadsAsDocumented) {
  // One row serves both directions: the state must encode to exactly this text, and the text must
  // decode to an equal state. A new field needs a row where it is set and, if it is optional, one
  // where it is left out.
  struct Case {
    State state;
    std::string json;
  };
  const Case cases[] = {
      {Idle{}, R"({"state":"idle"})"},
      {Connecting{Phase::SigningIn}, R"({"state":"connecting","phase":"signing in"})"},
      {Connecting{Phase::DownloadingRelay}, R"({"state":"connecting","phase":"downloading relay client"})"},
      {Connecting{Phase::StartingRelay}, R"({"state":"connecting","phase":"starting relay"})"},
      {Connecting{Phase::WaitingForRelay}, R"({"state":"connecting","phase":"waiting for relay"})"},
      {Connecting{Phase::BringingUp}, R"({"state":"connecting","phase":"bringing tunnel up"})"},
      {Connected{.since = 1766030400,
                 .tunnel = "xturn0",
                 .relay = RelayPath{2, 3, "udp"},
                 .handshakeAge = 12,
                 .rxBytes = 5120,
                 .txBytes = 4096},
       R"({"state":"connected","since":1766030400,"tunnel":"xturn0","relay":{"link":2,"links":3,"transport":"udp"},)"
       R"("handshakeAge":12,"rx":5120,"tx":4096})"},
      // WireGuard left to the user, nothing measured yet: the unknown members stay out.
      {Connected{.since = 7}, R"({"state":"connected","since":7,"tunnel":"","rx":0,"tx":0})"},
      {Connected{.since = 7, .handshakeAge = 0, .rxBytes = (1ull << 40)},
       R"({"state":"connected","since":7,"tunnel":"","handshakeAge":0,"rx":1099511627776,"tx":0})"},
      {Reconnecting{"relay client exited", 2, 1766030412},
       R"({"state":"reconnecting","reason":"relay client exited","attempt":2,"nextTry":1766030412})"},
      {WaitingForNetwork{"no default route"},
       R"({"state":"waiting for network","reason":"no default route"})"},
      {Failed{Cause::KeyNotFound, "key \"home\" not found"},
       R"({"state":"failed","cause":"key not found","error":"key \"home\" not found"})"},
      {Failed{Cause::Other, "<b>"}, R"({"state":"failed","cause":"other","error":"\u003cb\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode(c.state), c.json);
    auto back = decode(c.json);
    // Stops the test here on an error, because the next check dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(ConnState, EveryCauseHasItsOwnWordAndReadsBack) {
  std::vector<std::string_view> seen;
  // Relies on the causes being numbered from 0 without gaps, with InvalidSettings last; a cause
  // added after it is only covered once this bound moves.
  for (int i = 0; i <= static_cast<int>(Cause::InvalidSettings); ++i) {
    const auto cause = static_cast<Cause>(i);
    const auto name = causeName(cause);
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(causeFromName(name), cause);
    // The name is looked up before it is added, so a count above 0 means an earlier cause already
    // uses the same word.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0);
    seen.push_back(name);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(decode(encode(Failed{cause, "x"})), (State{Failed{cause, "x"}}));
  }
}

TEST(ConnState, OutsideTextIsReadIntoAValueOrAnError) {
  // Accepted with a meaning of their own.
  struct Read {
    const char* text;
    State want;
  };
  const Read reads[] = {
      // Unknown members are ignored; missing ones keep their defaults.
      {R"({"state":"idle","extra":[1,2]})", Idle{}},
      {R"({"state":"reconnecting"})", Reconnecting{}},
      {R"({"state":"connected","relay":null,"handshakeAge":null})", Connected{}},
      // A cause of a newer build is "other"; its message still says what happened.
      {R"({"state":"failed","cause":"solar flare","error":"boom"})", Failed{Cause::Other, "boom"}},
      {R"({"state":"failed","error":"boom"})", Failed{Cause::Other, "boom"}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.text);
    auto got = decode(r.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }

  // The numeric rows sit at the edges: 18446744073709551615 is 2^64 - 1 and 4294967296 is 2^32,
  // while the round trip table accepts 2^40 for rx. The last two rows are two documents in one
  // text and bytes that are not valid UTF-8.
  const char* refused[] = {
      "",
      "not json",
      R"({"state":"idle")",
      "[]",
      "\"connected\"",
      "{}",
      R"({"state":""})",
      R"({"state":"connected!"})",
      R"({"state":42})",
      R"({"state":"connecting"})",  // a phase is what connecting says
      R"({"state":"connecting","phase":"dancing"})",
      R"({"state":"connecting","phase":7})",
      R"({"state":"connected","rx":-1})",
      R"({"state":"connected","rx":"12"})",
      R"({"state":"connected","rx":1.5})",
      R"({"state":"connected","rx":18446744073709551615})",
      R"({"state":"connected","since":-3})",
      R"({"state":"connected","handshakeAge":-1})",
      R"({"state":"connected","relay":"udp"})",
      R"({"state":"connected","relay":{"link":-1}})",
      R"({"state":"connected","relay":{"link":4294967296}})",
      R"({"state":"reconnecting","attempt":-2})",
      R"({"state":"reconnecting","reason":["x"]})",
      R"({"state":"failed","cause":3})",
      "{\"state\":\"idle\"}\n{\"state\":\"idle\"}",
      "{\"state\":\"failed\",\"error\":\"\xff\xfe\"}",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto got = decode(text);
    EXPECT_FALSE(got.has_value());
  }
}

TEST(ConnState, AFailedStateTakesTheErrorsCauseAndWholeMessage) {
  auto inner = Error::because(Cause::KeyNotFound, "key \"home\" not found");
  // The wrapping text goes in front, joined by a colon and a space, while the cause of the inner
  // error is kept.
  EXPECT_EQ(failedBy(wrap("select key", inner)),
            (Failed{Cause::KeyNotFound, "select key: key \"home\" not found"}));
  // An error built from a message alone carries no specific cause, so it ends up as Other.
  EXPECT_EQ(failedBy(Error("disk on fire")), (Failed{Cause::Other, "disk on fire"}));
}

}  // namespace
}  // namespace conn
