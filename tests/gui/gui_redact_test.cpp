// "Save log…" without private details: nothing of the user survives, and the log still reads.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "redact.h"
#include "support/testing.h"

namespace {

using redact::Known;
using redact::Redact;

// The output of two connections in the network lab (a sign-in, then one from the saved session),
// the data directory moved under /home/alice as a panel user's would be.
std::string recordedRun() {
  return testing_support::readFile(testing_support::sourceDir() + "/tests/gui/fixtures/recorded-run.log");
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : str::split(text, "\n"))
    if (l == line) return true;
  return false;
}

TEST(Redact, NoSecretOfARecordedRunSurvives) {
  const std::string log = recordedRun();
  ASSERT_NE(log.find("authenticated as alice"), std::string::npos);
  const std::vector<std::string> secrets = {"alice",
                                            "wg-turn:home",
                                            "wg-turn_home",
                                            "/home/alice",
                                            "10.200.28.",
                                            "198.18.28.",
                                            "10.77.28.",
                                            "1.1.1.1",
                                            "8.8.8.8",
                                            "rYpN1bbdkEbbCNeV54tutqKF0zojtr700PW8BaSkEE0=",
                                            "5tygepN05mh/jexoD/yDhKFNwH5I0UhEMvUMGpOMmQE="};
  // What the panel knows helps, but the log gives the login and the key away by itself.
  for (const Known& known :
       {Known{.logins = {"alice"}, .keyNames = {"wg-turn:home"}, .home = "/home/alice"}, Known{}}) {
    SCOPED_TRACE(known.home.empty() ? "nothing known" : "all known");
    const std::string redacted = Redact(log, known);
    for (const auto& secret : secrets)
      EXPECT_EQ(redacted.find(secret), std::string::npos) << secret << "\n" << redacted;
    EXPECT_EQ(str::split(redacted, "\n").size(), str::split(log, "\n").size());
    // The same value has the same placeholder in every line, so routes can still be followed.
    for (const std::string& line : std::vector<std::string>{
             "[cli] authenticated as <login-1>", "[cli] using key name=\"<key-1>\" id=7 service=\"wg-turn\"",
             "[cli] pinned host route <ip-1>/32 via <lan-ip-1>", "[cli] cleared host route <ip-1>/32",
             "[cli] pinned host route <lan-ip-1>/32 via <lan-ip-1>", "[cli] cleared host route <ip-2>/32",
             "[cli] pinned host route <ip-2>/32 via <lan-ip-1>",
             "[#] ip -4 address add <lan-ip-2>/32 dev xturn0", "[wireguard]   public key: <wg-key-1>",
             "[wireguard] peer: <wg-key-2>", "[cli] logging in to https://<lan-ip-1>:8443 …",
             // What says nothing about the user stays as it was.
             "[wireguard]   endpoint: 127.0.0.1:9000", "[wireguard]   allowed ips: 0.0.0.0/0",
             "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect",
             "[cli] zepra-tunlet 1.0.7 data-dir=" +
                 std::string(known.home.empty() ? "/home/<login-1>" : "~") + "/data"}) {
      EXPECT_TRUE(hasLine(redacted, line)) << line << "\n" << redacted;
    }
  }
}

TEST(Redact, EachKindOfDetail) {
  struct Case {
    std::string line;
    std::string redacted;
    Known known;
  };
  const std::vector<Case> cases = {
      // Logins the log names, and only as whole words.
      {"[cli] cached auth present login=\"bob\"; malice by bob-2",
       "[cli] cached auth present login=\"<login-1>\"; malice by <login-1>-2",
       {}},
      {"[cli] trying cached session for bob@example.org …",
       "[cli] trying cached session for <login-1> …",
       {}},
      {"[cli] using last session login \"carol\"", "[cli] using last session login \"<login-1>\"", {}},
      {"user eve typed", "user <login-1> typed", {.logins = {"eve"}}},
      // Key names from the field or the account's list, also as the engine's file names.
      {"[cli] offline mode: -key \"wg-turn:office\" (no login) keys/wg-turn_office.conf",
       "[cli] offline mode: -key \"<key-1>\" (no login) keys/<key-1>.conf",
       {}},
      {"chose wg-turn:a b", "chose <key-1>", {.keyNames = {"wg-turn:a b"}}},
      // Tokens under their names, bearer credentials, long opaque strings.
      {"GET /x?token=abc123&page=2 Authorization: Bearer eyJhbGciOi.payload",
       "GET /x?token=<token-1>&page=2 Authorization: Bearer <token-2>",
       {}},
      {R"({"token":"tok-alice","user":"x"} obf_key=k3y)",
       R"({"token":"<token-2>","user":"x"} obf_key=<token-1>)",
       {}},
      {"session 0123456789abcdef0123456789abcdef and again 0123456789abcdef0123456789abcdef",
       "session <token-1> and again <token-1>",
       {}},
      // Addresses: public and LAN apart, IPv6 too; a full stop is no part of one.
      {"gateway 192.168.1.1, public 203.0.113.7 and fd00::5 via [2001:db8::1]:51820 to 172.20.0.3.",
       "gateway <lan-ip-1>, public <ip-1> and <lan-ip-2> via [<ip-2>]:51820 to <lan-ip-3>.",
       {}},
      {"fe80::1%eth0 and 100.64.0.9", "<lan-ip-1>%eth0 and <lan-ip-2>", {}},
      // Not addresses, or addresses that say nothing.
      {"2026/12/18 04:25:01 zepra-tunlet 1.0.7 on ::1 and 127.0.0.53 and :: at aa:bb:cc:dd:ee:ff",
       "2026/12/18 04:25:01 zepra-tunlet 1.0.7 on ::1 and 127.0.0.53 and :: at aa:bb:cc:dd:ee:ff",
       {}},
      {"auth: wrong password", "auth: wrong password", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Redact(c.line, c.known), c.redacted);
  }
}

}  // namespace
