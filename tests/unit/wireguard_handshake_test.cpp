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
using Kind = TunnelReading::Kind;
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

// The interface's own line of a dump: private key, public key, listen port, fwmark.
const std::string kIface = "QCCMcxkKGk4dmlMPVbvQGBoc4aE0YVnVm/Hn+QxCjVk=\t" + kKeyA + "\t51820\toff\n";

// A peer's line: public key, preshared key, endpoint, allowed IPs, handshake, rx, tx, keepalive.
std::string peer(const std::string& key, const std::string& handshake, const std::string& rx,
                 const std::string& tx) {
  return key + "\t(none)\t127.0.0.1:56000\t0.0.0.0/0\t" + handshake + "\t" + rx + "\t" + tx + "\toff\n";
}

TEST(DumpParse, NewestHandshakeAndBytesSummedOverPeers) {
  struct Case {
    const char* name;
    std::string text;
    Traffic want;
  };
  const Case cases[] = {
      {"no peers", kIface, {}},
      {"no handshake yet, nothing moved", kIface + peer(kKeyB, "0", "0", "0"), {}},
      {"handshakes sent without answer", kIface + peer(kKeyB, "0", "0", "1776"), {std::nullopt, 0, 1776}},
      {"one peer", kIface + peer(kKeyB, "1700000000", "5120", "4096"), {at(1700000000), 5120, 4096}},
      {"two peers",
       kIface + peer(kKeyA, "1700000090", "10", "20") + peer(kKeyB, "1700000000", "1", "2"),
       {at(1700000090), 11, 22}},
      {"counters beyond 32 bits",
       kIface + peer(kKeyB, "1700000000", "8589934592", "4294967296"),
       {at(1700000000), 8589934592ull, 4294967296ull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detail::parseDump(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // wg ends every line; a dump without the final line end reads the same.
  std::string noFinalEnd = kIface + peer(kKeyB, "1700000000", "3", "4");
  noFinalEnd.pop_back();
  auto got = detail::parseDump(noFinalEnd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Traffic{at(1700000000), 3, 4}));
}

TEST(DumpParse, AnythingElseIsAnErrorThatQuotesNoKey) {
  // Output of another shape must not read as an idle tunnel, nor as one that works.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty dump"},
      {"\n", "empty dump"},
      {kKeyA + "\t1700000000\n", "line 1: not an interface line"},  // the latest-handshakes form
      {"xturn0\t" + kIface, "line 1: not an interface line"},       // the "all" form
      {kIface + kKeyB + "\t1700000000\n", "line 2: not a peer line"},
      {kIface + peer("", "1700000000", "1", "2"), "line 2: not a peer line"},
      {kIface + peer(kKeyB, "", "1", "2"), "line 2: bad handshake time"},
      {kIface + peer(kKeyB, "-5", "1", "2"), "line 2: bad handshake time"},
      {kIface + peer(kKeyB, "17e8", "1", "2"), "line 2: bad handshake time"},
      {kIface + peer(kKeyB, "9223372036854775807", "1", "2"), "line 2: bad handshake time"},
      {kIface + peer(kKeyB, "1700000000", "-1", "2"), "line 2: bad byte count"},
      {kIface + peer(kKeyB, "1700000000", "1", "99999999999999999999"), "line 2: bad byte count"},
      {kIface + peer(kKeyB, "1700000000", "1", " 2"), "line 2: bad byte count"},
      {kIface + "Unable to access interface\n", "line 2: not a peer line"},
  };
  for (const auto& [text, want] : cases) {
    auto got = detail::parseDump(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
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
  ASSERT_TRUE(files::write(
      tmp / "dump", kIface + peer(kKeyA, "1700000000", "10", "20") + peer(kKeyB, "1700000042", "1", "2"),
      0600));
  struct Case {
    const char* name;
    std::string behaviour;
    std::string iface;
    std::optional<Kind> kind;  // nullopt: an error holding `error`
    Traffic traffic = {};
    std::string error = "";
  };
  const std::string lo = loopbackName();
  const Case cases[] = {
      {"two peers", "cat \"" + (tmp / "dump") + "\"", "xturn0", Kind::Present, {at(1700000042), 11, 22}},
      {"no peers", "printf '%s' '" + kIface + "'", "xturn0", Kind::Present, {}},
      {"interface gone", noDevice, "zt-nosuch0", Kind::InterfaceGone},
      // wg failing on an interface that is there is trouble with wg, not a vanished tunnel.
      {"interface present",
       noDevice,
       lo,
       std::nullopt,
       {},
       "wg show " + lo + " dump: exit status 1: Unable to access interface: No such device"},
      {"garbled",
       "echo 'interface: xturn0'",
       "xturn0",
       std::nullopt,
       {},
       "wg show xturn0 dump: line 1: not an interface line"},
      {"nothing", "true", "xturn0", std::nullopt, {}, "wg show xturn0 dump: empty dump"},
      {"killed", "kill -9 $$", lo, std::nullopt, {}, "wg show " + lo + " dump: signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadTunnel(fakeWG(c.behaviour), c.iface);
    EXPECT_EQ(readFile(tmp / "argv"), "show\n" + c.iface + "\ndump\n");
    if (!c.kind) {
      ASSERT_FALSE(got) << "kind " << static_cast<int>(got->kind);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->traffic, c.traffic);
  }
}

TEST_F(HandshakeRead, AWGThatDoesNotAnswerIsKilledAndReported) {
  // The stand-in leaves a child of its own running, as a stuck tool might.
  Tools t = fakeWG("sleep 30 & echo $! > \"" + (tmp / "pid") + "\"; wait");
  auto started = std::chrono::steady_clock::now();
  auto got = ReadTunnel(t, "xturn0", 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "wg show xturn0 dump: no answer within 300 ms");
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
  auto none = ReadTunnel(Tools{}, "xturn0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "wg not found: cannot read the tunnel's traffic");

  Tools vanished;
  vanished.WG = tmp / "no-such-wg";
  auto failed = ReadTunnel(vanished, "xturn0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("wg show xturn0 dump: ", 0), 0u) << failed.error().message();
}

// The real wg words a missing interface differently depending on the platform and on whether a
// kernel implementation is there at all; the reading must see "gone" whatever it says.
TEST(HandshakeReadRealWG, MissingInterfaceAndAnInterfaceThatIsNoTunnel) {
  auto wg = proc::lookPath("wg");
  if (!wg) GTEST_SKIP() << "wg is not installed";
  Tools t;
  t.WG = *wg;
  auto gone = ReadTunnel(t, "zt-nosuch0");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->kind, Kind::InterfaceGone);

  auto notWireGuard = ReadTunnel(t, loopbackName());
  ASSERT_FALSE(notWireGuard) << "kind " << static_cast<int>(notWireGuard->kind);
  EXPECT_NE(notWireGuard.error().message().find("Unable to access interface"), std::string::npos)
      << notWireGuard.error().message();
}

}  // namespace
}  // namespace wireguard
