/*
 * Runs the command-line layer as plain functions: argument lists go into parseFlags, a default
 * address into flagList, and a switch with three strings into chooseMode, and the results are
 * compared with tables written out here. The default address is handed in by the test, so it is an
 * input like the arguments. The tests share that constant and nothing else, so they can run in any
 * order. The usage text is compared byte for byte, so a change to a flag's name, type or
 * description needs the same change here.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "daemon/server.h"

namespace app {
namespace {

// Passed in as the default of -api: the row without arguments expects it back in f.api. The same
// address stands literally in the expected usage text below, so the two have to change together.
const std::string kAPI = "https://panel.example.invalid";

// One argument list and what parsing must make of it. The check gets the parsed flags whatever the
// outcome is, so rows that end in Help or Malformed pass nullptr and claim nothing about the
// flags.
struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string message;  // for Malformed
  std::function<void(const Flags&)> check;
};

// Each row is parsed on its own, so no flag carries over from the row before. A value begins after
// the first '=': "-login=bob=x" gives "bob=x". An empty value after '=' is still a value: "--key="
// does not take the "-login" behind it, or key would read "-login".
TEST(FlagParser, AcceptsTheDocumentedForms) {
  const std::vector<ParseCase> cases = {
      {{"-login", "bob"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.login, "bob"); }},
      {{"--login", "bob"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.login, "bob"); }},
      {{"-login=bob=x"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.login, "bob=x"); }},
      {{"--key=", "-login", "a"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.key, ""); }},
      {{"-cache-tunnel"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_TRUE(f.cacheTunnel); }},
      {{"-cache-tunnel=true"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_TRUE(f.cacheTunnel); }},
      {{"-no-update=false"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_FALSE(f.noUpdate); }},
      {{"-no-update=T"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_TRUE(f.noUpdate); }},
      {{"-version=0"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_FALSE(f.version); }},
      // A boolean never takes the next argument: "false" is where parsing stops.
      {{"-version", "false", "-login", "x"},
       ParseOutcome::Ok,
       "",
       [](const Flags& f) {
         EXPECT_TRUE(f.version);
         // The login stands behind the word that ended parsing, so it keeps its empty initial
         // value although "-login x" is in the list.
         EXPECT_EQ(f.login, "");
       }},
      // The value of a string flag may itself start with a dash.
      {{"-password", "-secret-"},
       ParseOutcome::Ok,
       "",
       [](const Flags& f) { EXPECT_EQ(f.password, "-secret-"); }},
      // Parsing stops at the first non-flag and after "--"; the rest is ignored.
      {{"-login", "a", "extra", "-key", "k"},
       ParseOutcome::Ok,
       "",
       [](const Flags& f) { EXPECT_EQ(f.key, ""); }},
      {{"--", "-key", "k"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.key, ""); }},
      {{"-", "-key", "k"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.key, ""); }},
      // The last occurrence wins.
      {{"-key", "a", "-key", "b"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.key, "b"); }},
      // -api has a default; -freeturn keeps its blanks (it is trimmed later, where it is used).
      {{}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.api, kAPI); }},
      {{"-freeturn", " /x "}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_EQ(f.freeturn, " /x "); }},
      {{"-password-stdin"},
       ParseOutcome::Ok,
       "",
       [](const Flags& f) {
         EXPECT_TRUE(f.passwordStdin);
         // passwordGiven records that -password itself appeared, not that a password is known. It
         // stays false for -password-stdin and turns true in the next row for "-password=", whose
         // value is empty.
         EXPECT_FALSE(f.passwordGiven);
       }},
      {{"-password="}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_TRUE(f.passwordGiven); }},
      // Both protections are off until asked for, and each is a switch of its own.
      {{},
       ParseOutcome::Ok,
       "",
       [](const Flags& f) {
         EXPECT_FALSE(f.keepIPv6);
         EXPECT_FALSE(f.strict);
         EXPECT_FALSE(f.lanDNS);
       }},
      {{"-lan-dns"}, ParseOutcome::Ok, "", [](const Flags& f) { EXPECT_TRUE(f.lanDNS); }},
      {{"-strict", "--keep-ipv6=true"},
       ParseOutcome::Ok,
       "",
       [](const Flags& f) {
         // The list mixes a bare switch with one dash and a "=true" form with two, and both must
         // come out set.
         EXPECT_TRUE(f.keepIPv6);
         EXPECT_TRUE(f.strict);
       }},
      {{"-h"}, ParseOutcome::Help, "", nullptr},
      {{"--help", "-bogus"}, ParseOutcome::Help, "", nullptr},
      {{"-bogus"}, ParseOutcome::Malformed, "flag provided but not defined: -bogus", nullptr},
      {{"-login"}, ParseOutcome::Malformed, "flag needs an argument: -login", nullptr},
      {{"-version=yes"},
       ParseOutcome::Malformed,
       "invalid boolean value \"yes\" for -version: parse error",
       nullptr},
      {{"---login", "x"}, ParseOutcome::Malformed, "bad flag syntax: ---login", nullptr},
      {{"-=x"}, ParseOutcome::Malformed, "bad flag syntax: -=x", nullptr},
  };
  for (const auto& c : cases) {
    std::string label;
    // The joined arguments name the row in a failure message; a row without arguments has an empty
    // label.
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto parsed = parseFlags(c.args, kAPI);
    EXPECT_EQ(parsed.outcome, c.outcome);
    // The text is compared for malformed input alone; the message left empty in the other rows is
    // no claim about what the parser returns there.
    if (c.outcome == ParseOutcome::Malformed) {
      EXPECT_EQ(parsed.message, c.message);
    }
    // Calling an empty std::function throws std::bad_function_call, so rows without a check have
    // to be skipped.
    if (c.check) c.check(parsed.flags);
  }
}

// Fixes the order and the layout of the list. A flag that takes a value shows "string" after its
// name and a switch shows the name alone; the description follows on its own line after four
// blanks and a tab. A name that is the beginning of another comes first, as -control does before
// -control-group.
TEST(FlagParser, FlagListIsSortedWithTypesAndTheOneDefault) {
  // The socket path is spliced in from service::DefaultSocketPath(), so the comparison follows
  // whatever that function returns.
  const std::string expected =
      "  -api string\n"
      "    \tpanel API base URL (default \"https://panel.example.invalid\")\n"
      "  -cache-tunnel\n"
      "    \tuse cached auth/key/xturn only — no login/download; bring tunnel up\n"
      "  -cleanup\n"
      "    \tundo what a killed engine left behind (routes, relay client, tunnel) and exit\n"
      "  -connect\n"
      "    \task the service to connect (with -login, -key, -api, -cache-tunnel, -keep-ipv6, -strict, -lan-dns, "
      "-reconnect-after-restart; the "
      "password from -password-stdin or the service's saved session) and wait until connected\n"
      "  -control string\n"
      "    \tcontrol socket of the service (default \"" +
      service::DefaultSocketPath() +
      "\")\n"
      "  -control-group string\n"
      "    \tgroup whose members may connect and disconnect through the service (default \"zepra-tunlet\")\n"
      "  -daemon\n"
      "    \trun as the privileged service that the desktop panel controls (needs root)\n"
      "  -data-dir string\n"
      "    \tdata directory (default: /opt/zepra-tunlet-client)\n"
      "  -disconnect\n"
      "    \task the service to disconnect and wait until it has\n"
      "  -freeturn string\n"
      "    \tpath to free-turn binary (disables update checks)\n"
      "  -freeturn-version string\n"
      "    \tpin free-turn release tag (e.g. v3.1.1); empty = latest\n"
      "  -install-daemon\n"
      "    \tmacOS: copy this binary to a root-owned place and start it as the service (needs root)\n"
      "  -json\n"
      "    \tprint the state as JSON (with -status, -connect, -disconnect)\n"
      "  -keep-ipv6\n"
      "    \tleave IPv6 outside the tunnel, unprotected (by default it is blocked while connected)\n"
      "  -key string\n"
      "    \tkey name (e.g. wg-turn:mykey) or id; default: first WG-Turn key\n"
      "  -lan-dns\n"
      "    \tleave DNS to the LAN's resolvers (by default the key's DNS servers are used through the "
      "tunnel)\n"
      "  -list-keys\n"
      "    \tprint the cached WireGuard-Turn key list (of -login, else the last account) as JSON and exit\n"
      "  -listen string\n"
      "    \toverride local UDP listen (default from R-ERUZ config)\n"
      "  -login string\n"
      "    \tpanel login (optional if cached session / offline -key / -cache-tunnel)\n"
      "  -no-update\n"
      "    \tdo not check/download free-turn updates\n"
      "  -password string\n"
      "    \tpanel password (needed for first login or expired token)\n"
      "  -password-stdin\n"
      "    \tread the panel password from the first line of standard input\n"
      "  -reconnect-after-restart\n"
      "    \twith -connect: the service brings this connection back after the computer restarts\n"
      "  -service string\n"
      "    \tservice_name for R-ERUZ (default: from key before ':')\n"
      "  -state-fd string\n"
      "    \twrite each connection state as one JSON line on this open descriptor (for a program that runs the engine)\n"
      "  -status\n"
      "    \tprint the service's connection state and details and exit\n"
      "  -strict\n"
      "    \tstrict mode: block everything outside the tunnel but the relay, DNS, DHCP and the LAN\n"
      "  -version\n"
      "    \tprint version and exit\n";
  EXPECT_EQ(flagList(kAPI), expected);
}

// The text searched for has its line break directly after "base URL". A leftover such as (default
// "") would stand between the two, and find would return npos.
TEST(FlagParser, EmptyAPIDefaultIsNotShown) {
  EXPECT_NE(flagList("").find("  -api string\n    \tpanel API base URL\n"), std::string::npos);
}

// The rows fix an order of precedence: cacheTunnel beats everything else, then a login or a
// password means Online, then a key alone means Offline, and with none of them the mode is None.
// With "bob", "pw" and "k" together the answer is Online, so a key does not lead to Offline once
// there is a login.
TEST(ModeChoice, FollowsTheTrimmedValues) {
  struct Case {
    bool cacheTunnel;
    std::string login, password, key;
    Mode want;
  };
  const std::vector<Case> cases = {
      {true, "", "", "", Mode::CacheTunnel},   {true, "bob", "pw", "k", Mode::CacheTunnel},
      {false, "", "", "svc:k", Mode::Offline}, {false, "bob", "", "", Mode::Online},
      {false, "", "pw", "", Mode::Online},  // a password alone still signs in (with the saved login)
      {false, "bob", "pw", "k", Mode::Online}, {false, "", "", "", Mode::None},
  };
  for (const auto& c : cases) {
    // No trace names the row in this loop, so the four inputs are added to the failure message,
    // separated by slashes.
    EXPECT_EQ(chooseMode(c.cacheTunnel, c.login, c.password, c.key), c.want)
        << c.cacheTunnel << "/" << c.login << "/" << c.password << "/" << c.key;
  }
}

}  // namespace
}  // namespace app
