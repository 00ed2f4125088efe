#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "support/testing.h"
#include "wireguard/handshake.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;
using Kind = HandshakeReading::Kind;
using std::chrono::system_clock;
using testing_support::readFile;
using testing_support::writeScript;

const std::string kKeyA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kKeyB = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

system_clock::time_point at(int64_t unixSeconds) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds));
}

std::string loopbackName() {
  return netif::exists("lo") ? "lo" : "lo0";
}

TEST(HandshakeParse, NewestOfAllPeersAndZeroMeansNever) {
  struct Case {
    std::string text;
    std::optional<int64_t> newest;
  };
  const Case cases[] = {
      {"", std::nullopt},  // no peers at all
      {"\n", std::nullopt},
      {kKeyA + "\t0\n", std::nullopt},
      {kKeyA + "\t1700000000\n", 1700000000},
      {kKeyA + "\t1700000000", 1700000000},  // without the final line end
      {kKeyA + "\t1700000000\n" + kKeyB + "\t1700000090\n", 1700000090},
      {kKeyA + "\t1700000090\n" + kKeyB + "\t1700000000\n", 1700000090},
      {kKeyA + "\t0\n" + kKeyB + "\t1700000005\n", 1700000005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = detail::parseLatestHandshakes(c.text);
    ASSERT_TRUE(got) << got.error().message();
    if (c.newest) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, at(*c.newest));
    } else {
      EXPECT_FALSE(got->has_value());
    }
  }
}

TEST(HandshakeParse, AnythingElseIsAnErrorNotNever) {
  // Output of another shape must not read as "no handshake yet", which would restart a working
  // tunnel, nor as a fresh one, which would hide a dead one.
  const std::pair<std::string, std::string> cases[] = {
      {kKeyA + " 1700000000\n", "unexpected line"},                // blank instead of tab
      {"xturn0\t" + kKeyA + "\t1700000000\n", "unexpected line"},  // the "all" form
      {"\t1700000000\n", "unexpected line"},                       // no key
      {kKeyA + "\t\n", "bad handshake time"},
      {kKeyA + "\t-5\n", "bad handshake time"},
      {kKeyA + "\t17e8\n", "bad handshake time"},
      {kKeyA + "\t 1700000000\n", "bad handshake time"},
      {kKeyA + "\t1700000000\r\n", "bad handshake time"},
      {kKeyA + "\t99999999999999999999\n", "bad handshake time"},  // beyond 64 bits
      {kKeyA + "\t9223372036854775807\n", "bad handshake time"},   // beyond what the clock holds
      {kKeyA + "\t1700000000\nUnable to access interface\n", "unexpected line"},
  };
  for (const auto& [text, want] : cases) {
    auto got = detail::parseLatestHandshakes(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
  }
}

// A wg stand-in that records its arguments and then does what the case asks.
class HandshakeRead : public ::testing::Test {
 protected:
  Tools fakeWG(const std::string& behaviour) {
    writeScript(tmp / "wg", "printf '%s\\n' \"$@\" > \"" + (tmp / "argv") + "\"\n" + behaviour);
    Tools t;
    t.WG = tmp / "wg";
    return t;
  }
  files::TempDir tmp{"handshake"};
};

TEST_F(HandshakeRead, OutcomesOfTheToolRun) {
  const std::string noDevice = "echo 'Unable to access interface: No such device' >&2; exit 1";
  struct Case {
    const char* name;
    std::string behaviour;
    std::string iface;
    std::optional<Kind> kind;  // nullopt: an error holding `error`
    int64_t latest = 0;
    std::string error = "";
  };
  const std::string lo = loopbackName();
  const Case cases[] = {
      {"two peers", "printf '" + kKeyA + "\\t1700000000\\n" + kKeyB + "\\t1700000042\\n'", "xturn0",
       Kind::Seen, 1700000042},
      {"no handshake yet", "printf '" + kKeyA + "\\t0\\n'", "xturn0", Kind::Never},
      {"no peers", "true", "xturn0", Kind::Never},
      {"interface gone", noDevice, "zt-nosuch0", Kind::InterfaceGone},
      // wg failing on an interface that is there is trouble with wg, not a vanished tunnel.
      {"interface present", noDevice, lo, std::nullopt, 0,
       "wg show " + lo + " latest-handshakes: exit status 1: Unable to access interface: No such device"},
      {"garbled", "echo 'interface: xturn0'", "xturn0", std::nullopt, 0,
       "wg show xturn0 latest-handshakes: unexpected line \"interface: xturn0\""},
      {"killed", "kill -9 $$", lo, std::nullopt, 0, "wg show " + lo + " latest-handshakes: signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadLatestHandshake(fakeWG(c.behaviour), c.iface);
    EXPECT_EQ(readFile(tmp / "argv"), "show\n" + c.iface + "\nlatest-handshakes\n");
    if (!c.kind) {
      ASSERT_FALSE(got) << "kind " << static_cast<int>(got->kind);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, *c.kind);
    if (c.kind == Kind::Seen) {
      EXPECT_EQ(got->latest, at(c.latest));
    }
  }
}

TEST_F(HandshakeRead, AWGThatDoesNotAnswerIsKilledAndReported) {
  // The stand-in leaves a child of its own running, as a stuck tool might.
  Tools t = fakeWG("sleep 30 & echo $! > \"" + (tmp / "pid") + "\"; wait");
  auto started = std::chrono::steady_clock::now();
  auto got = ReadLatestHandshake(t, "xturn0", 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "wg show xturn0 latest-handshakes: no answer within 300 ms");
  EXPECT_LT(took, 5s);
  pid_t sleeper = std::stoi(readFile(tmp / "pid"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !procinfo::identify(sleeper);  // a killed orphan may linger as a zombie for a while
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the stand-in's child outlived the reading";
}

TEST_F(HandshakeRead, MissingOrUnstartableWG) {
  auto none = ReadLatestHandshake(Tools{}, "xturn0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "wg not found: cannot read the tunnel's handshakes");

  Tools vanished;
  vanished.WG = tmp / "no-such-wg";
  auto failed = ReadLatestHandshake(vanished, "xturn0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("wg show xturn0 latest-handshakes: ", 0), 0u)
      << failed.error().message();
}

// The real wg words a missing interface differently depending on the platform and on whether a
// kernel implementation is there at all; the reading must see "gone" whatever it says.
TEST(HandshakeReadRealWG, MissingInterfaceAndAnInterfaceThatIsNoTunnel) {
  auto wg = proc::lookPath("wg");
  if (!wg) GTEST_SKIP() << "wg is not installed";
  Tools t;
  t.WG = *wg;
  auto gone = ReadLatestHandshake(t, "zt-nosuch0");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->kind, Kind::InterfaceGone);

  auto notWireGuard = ReadLatestHandshake(t, loopbackName());
  ASSERT_FALSE(notWireGuard) << "kind " << static_cast<int>(notWireGuard->kind);
  EXPECT_NE(notWireGuard.error().message().find("Unable to access interface"), std::string::npos)
      << notWireGuard.error().message();
}

}  // namespace
}  // namespace wireguard
