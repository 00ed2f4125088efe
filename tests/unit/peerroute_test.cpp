#include "peerroute/peerroute.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "peerroute/batch.h"
#include "peerroute/follow.h"
#include "peerroute/pinqueue.h"
#include "peerroute/routetool.h"
#include "support/testing.h"

namespace {

using peerroute::RouteTool;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;
using testing_support::writeScript;

TEST(CapturedAddresses, PatternTable) {
  struct {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"dial turn:198.51.100.10:3478 ok", {"198.51.100.10"}},
      {"relays TURN:198.51.100.10:3478 and turn:203.0.113.5", {"198.51.100.10", "203.0.113.5"}},
      {"Resolved TURN server 192.0.2.44:19302", {"192.0.2.44"}},
      {"resolved stun SERVER=192.0.2.45", {"192.0.2.45"}},
      {"server = 192.0.2.46:443, server=192.0.2.47", {"192.0.2.46", "192.0.2.47"}},
      {"Removing route to 10.1.2.3/32", {"10.1.2.3"}},
      {"ENSURING ROUTE TO   10.1.2.4/24 and Ensuring route to 10.1.2.5", {"10.1.2.4"}},
      // Order: ensuring, removing, every turn:, every server; nothing de-duplicated.
      {"server 1.1.1.1 turn:2.2.2.2 Removing route to 3.3.3.3 Ensuring route to 4.4.4.4 turn:2.2.2.2",
       {"4.4.4.4", "3.3.3.3", "2.2.2.2", "2.2.2.2", "1.1.1.1"}},
      {"turn:1.2.3.400:3478", {"1.2.3.400"}},  // captured; refused later as no address
      {"ſerver 192.0.2.9", {"192.0.2.9"}},     // the long s folds to s
      {"Ensuring route to\t10.0.0.9", {"10.0.0.9"}},
      {"observer 9.9.9.9", {"9.9.9.9"}},  // "server" inside a word still counts
      {"turn: 1.2.3.4", {}},
      {"ensuring route 1.2.3.4", {}},
      {"connected in 12.5 ms to relay", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerroute::detail::capturedAddresses(c.line), c.want) << c.line;
    EXPECT_EQ(peerroute::detail::capturedAddresses(c.line, false), c.want) << c.line;
  }
}

// Fake route and ip tools that append their argument vector (and each line a batch reads) to a
// file and answer like the real ones. Switches: a file "fail-add" makes add fail with its content,
// "refuse-A" does so for address A alone, "no-gateway" and "fail-get" spoil the default-route
// query, "hold-add" makes add wait until it disappears, "no-batch" makes ip refuse -batch,
// "no-route" makes route's change find nothing to change.
class PinTest : public testing::TestWithParam<RouteTool> {
 protected:
  void SetUp() override {
    calls = dir / "calls";
    const std::string d = dir.path();
    const std::string common = "echo \"$(basename \"$0\") $*\" >> '" + calls +
                               "'\n"
                               "[ -e '" +
                               d +
                               "/fail-get' ] && [ \"$QUERY\" = 1 ] && { echo 'no route'; exit 1; }\n"
                               "[ \"$ADD\" = 1 ] && while [ -e '" +
                               d +
                               "/hold-add' ]; do sleep 0.02; done\n"
                               "[ \"$ADD\" = 1 ] && [ -e '" +
                               d + "/fail-add' ] && { cat '" + d + "/fail-add'; exit 1; }\n" +
                               "[ \"$ADD\" = 1 ] && [ -e \"" + d + "/refuse-$ADDR\" ] && { cat \"" + d +
                               "/refuse-$ADDR\"; exit 1; }\n";
    writeScript(dir / "route",
                "QUERY=0; ADD=0; ADDR=$4; [ \"$2\" = get ] && QUERY=1; [ \"$2\" = add ] && ADD=1\n" + common +
                    "[ \"$2\" = change ] && [ -e '" + d +
                    "/no-route' ] && { echo \"route: writing to routing socket: not in table\"; "
                    "exit 1; }\n" +
                    "if [ $QUERY = 1 ]; then\n"
                    "  echo '   route to: default'\n"
                    "  [ -e '" +
                    d +
                    "/no-gateway' ] || echo '    gateway: 192.168.1.254 '\n"
                    "  echo '  interface: en0'\n"
                    "fi");
    // `ip -4 -force -batch -`: every input line is tried; a refused one is reported as ip does.
    const std::string batch =
        "if [ \"$3\" = -batch ]; then\n"
        "  echo \"ip $*\" >> '" +
        calls +
        "'\n"
        "  [ -e '" +
        d +
        "/no-batch' ] && { echo 'Option \"-batch\" is unknown.'; exit 255; }\n"
        "  while [ -e '" +
        d +
        "/hold-add' ]; do sleep 0.02; done\n"
        "  n=0; rc=0\n"
        "  while read -r line; do\n"
        "    n=$((n+1)); echo \"ip-batch $line\" >> '" +
        calls +
        "'\n"
        "    set -- $line; a=${3%/32}\n"
        "    if [ \"$2\" = add ] && [ -e '" +
        d +
        "/fail-add' ]; then\n"
        "      cat '" +
        d +
        "/fail-add' >&2; echo \"Command failed -:$n\" >&2; rc=1\n"
        "    elif [ \"$2\" = add ] && [ -e \"" +
        d +
        "/refuse-$a\" ]; then\n"
        "      cat \"" +
        d +
        "/refuse-$a\" >&2; echo \"Command failed -:$n\" >&2; rc=1\n"
        "    fi\n"
        "  done\n"
        "  exit $rc\n"
        "fi\n";
    writeScript(
        dir / "ip",
        batch + "QUERY=0; ADD=0; ADDR=${4%/32}; [ \"$3\" = show ] && QUERY=1; [ \"$3\" = add ] && ADD=1\n" +
            common +
            "if [ $QUERY = 1 ]; then\n"
            "  echo 'default dev wg9 scope link'\n"
            "  [ -e '" +
            d +
            "/no-gateway' ] || echo 'default via 192.168.1.254 dev eth0 proto dhcp metric 100'\n"
            "fi");
    path.set("PATH", d + ":/usr/bin:/bin");
    previous = peerroute::detail::useRouteTool(GetParam());
    peerroute::Clear();
    writeFile(calls, "");
  }
  void TearDown() override {
    peerroute::SetPinnedHook({});
    ::unlink((dir / "hold-add").c_str());
    peerroute::Clear();
    peerroute::detail::useRouteTool(previous);
    peerroute::detail::usePinClock({});
    peerroute::detail::useBurstWindow(burstWindow);
  }

  bool mac() const { return GetParam() == RouteTool::MacOS; }
  std::string get() const { return mac() ? "route -n get default" : "ip -4 route show default"; }
  // The calls that pin `addresses` together: one batch where the tool has one, each pin behind
  // its fail route where the tool keeps one.
  std::vector<std::string> add(const std::string& a) const { return batchAdd({a}); }
  std::vector<std::string> batchAdd(const std::vector<std::string>& addresses) const {
    std::vector<std::string> out;
    if (mac()) {
      for (const auto& a : addresses) out.push_back("route -n add -host " + a + " 192.168.1.254");
      return out;
    }
    out.push_back("ip -4 -force -batch -");
    for (const auto& a : addresses) {
      out.push_back("ip-batch route replace unreachable " + a + "/32 metric 65535");
      out.push_back("ip-batch route add " + a + "/32 via 192.168.1.254");
    }
    return out;
  }
  // The calls that delete the routes of `addresses` (in the order Clear takes them, sorted): the
  // fail route first, so that the delete without a metric takes the pin.
  std::vector<std::string> del(const std::string& a) const { return batchDel({a}); }
  std::vector<std::string> batchDel(const std::vector<std::string>& addresses) const {
    std::vector<std::string> out;
    if (mac()) {
      for (const auto& a : addresses) out.push_back("route -n delete -host " + a);
      return out;
    }
    out.push_back("ip -4 -force -batch -");
    for (const auto& a : addresses) {
      out.push_back("ip-batch route del unreachable " + a + "/32 metric 65535");
      out.push_back("ip-batch route del " + a + "/32");
    }
    return out;
  }
  // Whether `call` deletes the pin of `a`, alone or as a line of a batch.
  bool deletes(const std::string& call, const std::string& a) const {
    return call == "route -n delete -host " + a || call == "ip-batch route del " + a + "/32";
  }
  // Whether `call` adds the pin of `a`.
  bool adds(const std::string& call, const std::string& a) const {
    return call == "route -n add -host " + a + " 192.168.1.254" ||
           call == "ip-batch route add " + a + "/32 via 192.168.1.254";
  }
  std::vector<std::string> callLines() {
    auto lines = str::split(readFile(calls), "\n");
    lines.pop_back();
    return lines;
  }
  void resetCalls() { writeFile(calls, ""); }

  files::TempDir dir;
  std::string calls;
  ScopedEnv path;
  RouteTool previous{};
  std::chrono::milliseconds burstWindow = peerroute::detail::useBurstWindow(std::chrono::milliseconds(10));
};

using Calls = std::vector<std::string>;
Calls cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What the pinned-set hook saw each time it ran: the keys listed, and how many route commands
// had run by then.
struct HookSeen {
  std::vector<std::string> keys;
  size_t callsBefore = 0;
};

INSTANTIATE_TEST_SUITE_P(BothTools, PinTest, testing::Values(RouteTool::MacOS, RouteTool::Linux),
                         [](const auto& info) { return info.param == RouteTool::MacOS ? "macOS" : "Linux"; });

TEST_P(PinTest, SnapshotRecordsTheGateway) {
  LogCapture log;
  ASSERT_TRUE(peerroute::SnapshotGateway());
  EXPECT_EQ(peerroute::Pinned().gateway, "192.168.1.254");
  EXPECT_THAT(log.lines(), ElementsAre("[cli] LAN gateway snapshot: 192.168.1.254"));
  EXPECT_THAT(callLines(), ElementsAre(get()));
}

TEST_P(PinTest, SnapshotFailures) {
  writeFile(dir / "no-gateway", "");
  EXPECT_EQ(peerroute::SnapshotGateway().error().message(), "no gateway in route get default");
  writeFile(dir / "fail-get", "");
  EXPECT_EQ(peerroute::SnapshotGateway().error().message(), "exit status 1");
  path.set("PATH", dir / "empty");
  EXPECT_THAT(peerroute::SnapshotGateway().error().message(), testing::HasSubstr("not found"));
  EXPECT_EQ(peerroute::Pinned().gateway, "");
}

TEST_P(PinTest, FirstPinCapturesTheGatewayAndRepeatsRunAddButLogOnce) {
  LogCapture log;
  ASSERT_TRUE(peerroute::PinIP(" 198.51.100.7 "));
  ASSERT_TRUE(peerroute::PinIP("::ffff:198.51.100.7"));  // the same IPv4 address
  EXPECT_EQ(callLines(), cat({{get()}, add("198.51.100.7"), add("198.51.100.7")}));
  EXPECT_THAT(log.lines(), ElementsAre("[cli] LAN gateway snapshot: 192.168.1.254",
                                       "[cli] pinned host route 198.51.100.7/32 via 192.168.1.254"));
  EXPECT_THAT(peerroute::Pinned().keys, ElementsAre("198.51.100.7/32"));
}

TEST_P(PinTest, IPv6AndInvalidTextRunNoCommand) {
  EXPECT_TRUE(peerroute::PinIP("2001:db8::1"));
  EXPECT_EQ(peerroute::PinIP(" 1.2.3.400 ").error().message(), "invalid IP \"1.2.3.400\"");
  EXPECT_EQ(peerroute::PinIP("010.0.0.1").error().message(), "invalid IP \"010.0.0.1\"");
  EXPECT_THAT(callLines(), IsEmpty());
}

TEST_P(PinTest, AddFailures) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  writeFile(dir / "fail-add", "route: writing to routing socket: Permission denied\n");
  auto st = peerroute::PinIP("198.51.100.7");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "route add: exit status 1 — route: writing to routing socket: Permission denied");
  EXPECT_THAT(peerroute::Pinned().keys, IsEmpty());

  // An existing route counts as pinned and is deleted by Clear like any other.
  writeFile(dir / "fail-add", "RTNETLINK answers: File exists\n");
  EXPECT_TRUE(peerroute::PinIP("198.51.100.7"));
  EXPECT_THAT(peerroute::Pinned().keys, ElementsAre("198.51.100.7/32"));
}

TEST_P(PinTest, NoGatewayMeansNoPin) {
  writeFile(dir / "no-gateway", "");
  EXPECT_EQ(peerroute::PinIP("198.51.100.7").error().message(), "no gateway in route get default");
  EXPECT_THAT(callLines(), ElementsAre(get()));
}

TEST_P(PinTest, PinHostForms) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  for (const char* host : {"198.51.100.7:56000", " [198.51.100.8] ", "[198.51.100.9]:1",
                           "::ffff:198.51.100.10", "[2001:db8::1]:443", "2001:db8::2"}) {
    EXPECT_TRUE(peerroute::PinHost(host)) << host;
  }
  EXPECT_EQ(callLines(),
            cat({add("198.51.100.7"), add("198.51.100.8"), add("198.51.100.9"), add("198.51.100.10")}));
  EXPECT_EQ(peerroute::PinHost("  ").error().message(), "empty peer host");
  EXPECT_EQ(peerroute::PinHost("[]:80").error().message(), "empty peer host");
  auto st = peerroute::PinHost("relay.name.invalid:443");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              testing::StartsWith("resolve peer \"relay.name.invalid\": lookup relay.name.invalid: "));
}

// The line hook only queues: no command runs on the pump. A burst of lines becomes one batch of
// distinct addresses, in the order they came, listed in the record (one hook call) before any of
// its routes is added.
TEST_P(PinTest, ABurstOfLinesIsPinnedAsOneBatchListedBeforeItIsAdded) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  std::vector<HookSeen> seen;
  peerroute::SetPinnedHook([&] { seen.push_back({peerroute::Pinned().keys, callLines().size()}); });
  peerroute::detail::useBurstWindow(std::chrono::hours(1));  // only the waiter starts the batch
  LogCapture log;
  for (int i = 0; i < 3; ++i) peerroute::NoteFreeTurnLine("Resolved TURN server 203.0.113.5:3478");
  peerroute::NoteFreeTurnLine("allocated on TURN:203.0.113.6:3478 via turn:203.0.113.5");
  peerroute::NoteFreeTurnLine("peer turn:1.2.3.400:3478 then server=203.0.113.8");
  peerroute::NoteFreeTurnLine("Removing route to 203.0.113.7/32");
  peerroute::NoteFreeTurnLine("handshake complete in 12.5 ms");
  EXPECT_THAT(callLines(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("[cli] pin 1.2.3.400: invalid IP \"1.2.3.400\""));

  ASSERT_TRUE(peerroute::WaitQueuedPins(std::chrono::seconds(10)));
  const std::vector<std::string> batch{"203.0.113.5", "203.0.113.6", "203.0.113.8", "203.0.113.7"};
  EXPECT_EQ(callLines(), batchAdd(batch));
  ASSERT_EQ(seen.size(), 1u) << "one change of the record for the whole batch";
  EXPECT_THAT(seen[0].keys,
              ElementsAre("203.0.113.5/32", "203.0.113.6/32", "203.0.113.7/32", "203.0.113.8/32"));
  EXPECT_EQ(seen[0].callsBefore, 0u);
  EXPECT_EQ(peerroute::Pinned().keys, seen[0].keys);
  EXPECT_THAT(log.lines(), ElementsAre("[cli] pin 1.2.3.400: invalid IP \"1.2.3.400\"",
                                       "[cli] pinned host route 203.0.113.5/32 via 192.168.1.254",
                                       "[cli] pinned host route 203.0.113.6/32 via 192.168.1.254",
                                       "[cli] pinned host route 203.0.113.8/32 via 192.168.1.254",
                                       "[cli] pinned host route 203.0.113.7/32 via 192.168.1.254"));
  // Nothing queued: nothing to wait for.
  EXPECT_TRUE(peerroute::WaitQueuedPins(std::chrono::milliseconds(0)));
}

TEST_P(PinTest, AnAddressIsAddedAgainAtMostOnceEveryFiveSeconds) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  auto now = std::chrono::steady_clock::now();
  peerroute::detail::usePinClock([&] { return now; });
  auto line = [&](const std::string& text) {
    peerroute::NoteFreeTurnLine(text);
    ASSERT_TRUE(peerroute::WaitQueuedPins(std::chrono::seconds(10)));
  };
  LogCapture log;
  line("Resolved TURN server 203.0.113.5");
  EXPECT_EQ(callLines(), add("203.0.113.5"));
  now += std::chrono::milliseconds(4999);
  line("Resolved TURN server 203.0.113.5");
  line("turn:203.0.113.5:3478");
  EXPECT_EQ(callLines(), add("203.0.113.5"));
  now += std::chrono::milliseconds(1);
  line("Resolved TURN server 203.0.113.5");
  EXPECT_EQ(callLines(), cat({add("203.0.113.5"), add("203.0.113.5")}));

  // A synchronous pin counts too: a line naming the same address soon after adds nothing.
  resetCalls();
  auto pinned = peerroute::PinIPs({"203.0.113.9"});
  ASSERT_TRUE(pinned[0]);
  now += std::chrono::seconds(1);
  line("server=203.0.113.9");
  EXPECT_EQ(callLines(), add("203.0.113.9"));
  EXPECT_THAT(log.lines(), ElementsAre("[cli] pinned host route 203.0.113.5/32 via 192.168.1.254",
                                       "[cli] pinned host route 203.0.113.9/32 via 192.168.1.254"));
}

// Clear while the worker still waits for the rest of a burst: the queued addresses are dropped,
// never added, and nobody waits for them. The queue works again for a later run.
TEST_P(PinTest, ClearDropsWhatIsStillQueued) {
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  resetCalls();
  peerroute::detail::useBurstWindow(std::chrono::hours(1));
  peerroute::NoteFreeTurnLine("turn:203.0.113.6 turn:203.0.113.7");
  peerroute::Clear();
  EXPECT_TRUE(peerroute::WaitQueuedPins(std::chrono::milliseconds(0)));
  EXPECT_EQ(callLines(), del("203.0.113.5"));
  EXPECT_THAT(peerroute::Pinned().keys, IsEmpty());

  peerroute::detail::useBurstWindow(std::chrono::milliseconds(0));
  peerroute::NoteFreeTurnLine("turn:203.0.113.6");
  ASSERT_TRUE(peerroute::WaitQueuedPins(std::chrono::seconds(10)));
  EXPECT_EQ(callLines(), cat({del("203.0.113.5"), {get()}, add("203.0.113.6")}));
}

// Clear while a batch is being added: it waits for that batch and deletes its routes too, and
// whatever else the lines named before Clear is either deleted again or never added.
TEST_P(PinTest, ClearWaitsForABatchInFlightAndLeavesNothing) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  peerroute::detail::useBurstWindow(std::chrono::milliseconds(0));
  writeFile(dir / "hold-add", "");
  peerroute::NoteFreeTurnLine("turn:203.0.113.5");
  while (callLines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peerroute::NoteFreeTurnLine("turn:203.0.113.6 turn:203.0.113.7");
  auto clear = std::async(std::launch::async, [] { peerroute::Clear(); });
  EXPECT_EQ(clear.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Clear returned while a route was still being added";
  ::unlink((dir / "hold-add").c_str());
  ASSERT_EQ(clear.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto atClear = callLines();
  EXPECT_TRUE(peerroute::WaitQueuedPins(std::chrono::seconds(10)));
  EXPECT_EQ(callLines(), atClear) << "a route command ran after Clear returned";
  EXPECT_THAT(peerroute::Pinned().keys, IsEmpty());
  // Every address that was added is deleted after its add.
  for (const std::string a : {"203.0.113.5", "203.0.113.6", "203.0.113.7"}) {
    auto lastOf = [&](auto isIt) {
      auto it = std::find_if(atClear.rbegin(), atClear.rend(), isIt);
      return static_cast<int>(atClear.rend() - it) - 1;  // -1: none
    };
    int added = lastOf([&](const std::string& c) { return adds(c, a); });
    if (added >= 0) {
      EXPECT_GT(lastOf([&](const std::string& c) { return deletes(c, a); }), added) << a;
    }
  }
  EXPECT_TRUE(std::any_of(atClear.begin(), atClear.end(),
                          [&](const std::string& c) { return deletes(c, "203.0.113.5"); }));
}

// One call, one batch: one result per address in order, the record told of the batch once before
// it is added and once more when a refused address leaves it.
TEST_P(PinTest, PinIPsGivesEachAddressItsOwnResult) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  writeFile(dir / "refuse-203.0.113.2", "RTNETLINK answers: Operation not permitted\n");
  writeFile(dir / "refuse-203.0.113.3", "RTNETLINK answers: File exists\n");
  std::vector<HookSeen> seen;
  peerroute::SetPinnedHook([&] { seen.push_back({peerroute::Pinned().keys, callLines().size()}); });
  auto results = peerroute::PinIPs(
      {"203.0.113.1", "2001:db8::1", " 1.2.3.400 ", "203.0.113.2", "203.0.113.3", "::ffff:203.0.113.1"});
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(results[2].error().message(), "invalid IP \"1.2.3.400\"");
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().message(),
            "route add: exit status 1 — RTNETLINK answers: Operation not permitted");
  EXPECT_TRUE(results[4]) << "an existing route counts as pinned";
  EXPECT_TRUE(results[5]);
  // The fail route made for the refused pin goes again: nothing of an address left unpinned stays.
  EXPECT_EQ(callLines(),
            cat({batchAdd({"203.0.113.1", "203.0.113.2", "203.0.113.3"}),
                 mac() ? Calls{} : Calls{"ip -4 route del unreachable 203.0.113.2/32 metric 65535"}}));
  using V = std::vector<std::string>;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keys, (V{"203.0.113.1/32", "203.0.113.2/32", "203.0.113.3/32"}));
  EXPECT_EQ(seen[0].callsBefore, 0u);
  EXPECT_EQ(seen[1].keys, (V{"203.0.113.1/32", "203.0.113.3/32"}));
  EXPECT_EQ(peerroute::Pinned().keys, seen[1].keys);

  // Nothing to pin runs nothing and tells nobody.
  resetCalls();
  results = peerroute::PinIPs({"2001:db8::2", "bogus"});
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_THAT(callLines(), IsEmpty());
  EXPECT_EQ(seen.size(), 2u);
}

TEST_P(PinTest, AnIpWithoutBatchModeAddsOneByOne) {
  if (mac()) GTEST_SKIP() << "route has no batch mode: always one by one";
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  writeFile(dir / "no-batch", "");
  writeFile(dir / "refuse-203.0.113.2", "RTNETLINK answers: Operation not permitted\n");
  auto results = peerroute::PinIPs({"203.0.113.1", "203.0.113.2"});
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(),
            "route add: exit status 1 — RTNETLINK answers: Operation not permitted");
  EXPECT_THAT(callLines(), ElementsAre("ip -4 -force -batch -",
                                       "ip -4 route replace unreachable 203.0.113.1/32 metric 65535",
                                       "ip -4 route add 203.0.113.1/32 via 192.168.1.254",
                                       "ip -4 route replace unreachable 203.0.113.2/32 metric 65535",
                                       "ip -4 route add 203.0.113.2/32 via 192.168.1.254",
                                       "ip -4 route del unreachable 203.0.113.2/32 metric 65535"));
  EXPECT_THAT(peerroute::Pinned().keys, ElementsAre("203.0.113.1/32"));

  // Deletes fall back the same way.
  ::unlink((dir / "refuse-203.0.113.2").c_str());
  ASSERT_TRUE(peerroute::PinIP("203.0.113.2"));
  resetCalls();
  peerroute::Clear();
  EXPECT_THAT(
      callLines(),
      ElementsAre("ip -4 -force -batch -", "ip -4 route del unreachable 203.0.113.1/32 metric 65535",
                  "ip -4 route del 203.0.113.1/32", "ip -4 route del unreachable 203.0.113.2/32 metric 65535",
                  "ip -4 route del 203.0.113.2/32"));
}

TEST_P(PinTest, ClearDeletesEveryPinAndForgetsTheGateway) {
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  ASSERT_TRUE(peerroute::PinIP("203.0.113.6"));
  resetCalls();
  writeFile(dir / "fail-add",
            "delete fails too\n");  // the fakes fail only add; delete outcome is ignored anyway
  LogCapture log;
  peerroute::Clear();
  EXPECT_EQ(callLines(), batchDel({"203.0.113.5", "203.0.113.6"}));
  EXPECT_THAT(log.lines(), UnorderedElementsAre("[cli] cleared host route 203.0.113.5/32",
                                                "[cli] cleared host route 203.0.113.6/32"));
  EXPECT_EQ(peerroute::Pinned().gateway, "");
  EXPECT_THAT(peerroute::Pinned().keys, IsEmpty());

  // Nothing pinned: no command, no line, and the gateway is still forgotten.
  ASSERT_TRUE(peerroute::SnapshotGateway());
  resetCalls();
  log.clear();
  peerroute::Clear();
  EXPECT_THAT(callLines(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(peerroute::Pinned().gateway, "");
  ::unlink((dir / "fail-add").c_str());
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  EXPECT_EQ(callLines(), cat({{get()}, add("203.0.113.5")}));
}

TEST_P(PinTest, ClearLogsEvenWhenTheDeleteFails) {
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  path.set("PATH", dir / "empty");  // the tool is gone: the delete cannot even start
  LogCapture log;
  peerroute::Clear();
  EXPECT_THAT(log.lines(), ElementsAre("[cli] cleared host route 203.0.113.5/32"));
}

TEST_P(PinTest, HookSeesEveryChangeOfThePinnedSet) {
  std::vector<std::vector<std::string>> seen;
  // The hook reads the state back: that would deadlock if the lock were still held.
  peerroute::SetPinnedHook([&] { seen.push_back(peerroute::Pinned().keys); });
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  ASSERT_TRUE(peerroute::PinIP("203.0.113.6"));
  peerroute::Clear();
  peerroute::Clear();
  using V = std::vector<std::string>;
  EXPECT_THAT(seen, ElementsAre(V{"203.0.113.5/32"}, V{"203.0.113.5/32", "203.0.113.6/32"}, V{}));
}

TEST_P(PinTest, StateStaysReadableWhileARouteCommandRuns) {
  ASSERT_TRUE(peerroute::SnapshotGateway());
  writeFile(dir / "hold-add", "");
  auto pin = std::async(std::launch::async, [] { return peerroute::PinIP("203.0.113.5"); });
  while (callLines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto read = std::async(std::launch::async, [] { return peerroute::Pinned(); });
  EXPECT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(read.get().gateway, "192.168.1.254");
  ::unlink((dir / "hold-add").c_str());
  EXPECT_TRUE(pin.get());
}

// The Linux back-end against the real routing table of a network namespace made for this test:
// a veth pair inside it with a default route through 10.77.0.1.
class Netns {
 public:
  Netns() {
    std::random_device rd;
    name_ = "ztpr" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 100000);
    ok_ = sh({"ip", "netns", "add", name_});
  }
  ~Netns() {
    if (ok_) sh({"ip", "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool in(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "-n", name_});
    return sh(argv);
  }
  static bool sh(std::vector<std::string> argv) {
    proc::Options o;
    o.argv = std::move(argv);
    o.out = proc::Output::Pipe;
    auto r = proc::run(o);
    return r && r->status.ok();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

std::string routeTo(const std::string& dest) {
  proc::Options o;
  o.argv = {"ip", "-4", "route", "show", dest};
  o.out = proc::Output::Pipe;
  auto r = proc::run(o);
  if (!r) return "ip failed";
  std::vector<std::string> lines;
  for (const auto& line : str::split(str::trim(r->output), "\n")) lines.push_back(str::trim(line));
  return str::join(lines, "; ");
}

// What routeTo shows of a pin via `gateway` on `dev`, with its fail route behind it.
std::string pinnedTo(const std::string& a, const std::string& gateway, const std::string& dev) {
  return a + " via " + gateway + " dev " + dev + "; unreachable " + a + " metric 65535";
}

// Runs `body` with the Linux route tool on a thread inside the namespace (a network namespace
// belongs to a thread, and the commands it starts, ours and the engine's, run inside); returns what
// its checks found wrong.
using Check = std::function<void(bool ok, const std::string& what)>;
std::vector<std::string> inNamespace(const Netns& ns, const std::function<void(const Check&)>& body) {
  auto previous = peerroute::detail::useRouteTool(RouteTool::Linux);
  std::vector<std::string> failures;
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failures.push_back("setns failed");
      return;
    }
    ::close(fd);
    body([&](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
    });
  }).join();
  peerroute::detail::useRouteTool(previous);
  return failures;
}

TEST(PinRealRoutes, LinuxBackendInANetworkNamespace) {
#ifndef __linux__
  GTEST_SKIP() << "network namespaces are Linux only";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!proc::lookPath("ip")) GTEST_SKIP() << "no ip tool";
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "ip netns unavailable";
  ASSERT_TRUE(ns.in({"link", "add", "zta", "type", "veth", "peer", "name", "ztb"}));
  ASSERT_TRUE(ns.in({"addr", "add", "10.77.0.2/24", "dev", "zta"}));
  ASSERT_TRUE(ns.in({"link", "set", "zta", "up"}));
  ASSERT_TRUE(ns.in({"link", "set", "ztb", "up"}));
  ASSERT_TRUE(ns.in({"route", "add", "default", "via", "10.77.0.1"}));

  auto failures = inNamespace(ns, [&](const Check& check) {
    peerroute::Clear();
    check(bool(peerroute::SnapshotGateway()), "snapshot");
    check(peerroute::Pinned().gateway == "10.77.0.1", "gateway " + peerroute::Pinned().gateway);
    auto st = peerroute::PinIP("203.0.113.9");
    check(bool(st), st ? "" : st.error().message());
    std::string route = routeTo("203.0.113.9/32");
    check(route == pinnedTo("203.0.113.9", "10.77.0.1", "zta"), "route after pin: " + route);
    st = peerroute::PinIP("203.0.113.9");  // already there: "File exists" counts as pinned
    check(bool(st), st ? "" : st.error().message());
    peerroute::Clear();
    route = routeTo("203.0.113.9/32");
    check(route.empty(), "route after clear: " + route);

    // Many at once through ip's batch mode, one of them there already; and a client's lines
    // through the queue, whose worker this thread starts inside the namespace.
    check(Netns::sh({"ip", "route", "add", "203.0.113.11/32", "via", "10.77.0.1"}), "planted route");
    for (const auto& result : peerroute::PinIPs({"203.0.113.10", "203.0.113.11", "203.0.113.12"})) {
      check(bool(result), result ? "" : result.error().message());
    }
    peerroute::NoteFreeTurnLine("Resolved TURN server 203.0.113.13:3478 via turn:203.0.113.14");
    check(peerroute::WaitQueuedPins(std::chrono::seconds(10)), "queued pins");
    for (int last = 10; last <= 14; ++last) {
      const std::string a = "203.0.113." + std::to_string(last);
      route = routeTo(a + "/32");
      check(route == pinnedTo(a, "10.77.0.1", "zta"), "route after batch: " + route);
    }
    peerroute::Clear();
    for (int last = 10; last <= 14; ++last) {
      route = routeTo("203.0.113." + std::to_string(last) + "/32");
      check(route.empty(), "route after clear: " + route);
    }
  });
  EXPECT_THAT(failures, IsEmpty());
}

// Following the network: every pinned route moves in place, in one command per address, and the
// hook sees the move announced before any route changes (a crash halfway then knows both gateways).
TEST_P(PinTest, RepinAndRejectMoveEveryRouteInPlace) {
  ASSERT_TRUE(peerroute::PinIP("203.0.113.5"));
  ASSERT_TRUE(peerroute::PinIP("203.0.113.6"));
  std::vector<peerroute::PinnedRoutes> seen;
  peerroute::SetPinnedHook([&] { seen.push_back(peerroute::Pinned()); });
  resetCalls();

  EXPECT_EQ(peerroute::RejectAll(), 2u);
  // All in one process where the tool has a batch mode, else all started at once: an address whose
  // reject waits for its turn loops into the tunnel meanwhile.
  if (mac()) {
    EXPECT_THAT(callLines(), UnorderedElementsAre("route -n change -host 203.0.113.5 127.0.0.1 -reject",
                                                  "route -n change -host 203.0.113.6 127.0.0.1 -reject"));
  } else {
    EXPECT_THAT(callLines(),
                ElementsAre("ip -4 -force -batch -", "ip-batch route replace unreachable 203.0.113.5/32",
                            "ip-batch route replace unreachable 203.0.113.6/32"));
  }
  EXPECT_TRUE(peerroute::Pinned().rejected);
  EXPECT_EQ(peerroute::Pinned().gateway, "192.168.1.254");  // kept, to compare with the next one
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].rejected);

  // Without a gateway an address named now gets no route via the one that is gone.
  resetCalls();
  EXPECT_FALSE(peerroute::PinIP("203.0.113.7"));
  peerroute::NoteFreeTurnLine("Resolved TURN server 203.0.113.8:3478");
  ASSERT_TRUE(peerroute::WaitQueuedPins(std::chrono::seconds(10)));
  EXPECT_THAT(callLines(), IsEmpty());
  EXPECT_THAT(peerroute::Pinned().keys, ElementsAre("203.0.113.5/32", "203.0.113.6/32"));

  resetCalls();
  seen.clear();
  EXPECT_EQ(peerroute::Repin("10.9.0.1"), 2u);
  // macOS cannot turn a reject route into a gateway route with "change".
  std::vector<std::string> want =
      mac() ? std::vector<std::string>{"route -n delete -host 203.0.113.5",
                                       "route -n add -host 203.0.113.5 10.9.0.1",
                                       "route -n delete -host 203.0.113.6",
                                       "route -n add -host 203.0.113.6 10.9.0.1"}
            : std::vector<std::string>{"ip -4 -force -batch -",
                                       "ip-batch route replace 203.0.113.5/32 via 10.9.0.1",
                                       "ip-batch route replace 203.0.113.6/32 via 10.9.0.1"};
  EXPECT_EQ(callLines(), want);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].gateway, "10.9.0.1");
  EXPECT_EQ(seen[0].formerGateway, "192.168.1.254");
  EXPECT_TRUE(seen[0].rejected);
  EXPECT_EQ(seen[1].formerGateway, "");
  EXPECT_FALSE(seen[1].rejected);

  // From one gateway to another: a change in place; a route that vanished meanwhile is added.
  resetCalls();
  writeFile(dir / "no-route", "");
  EXPECT_EQ(peerroute::Repin("10.9.0.2"), 2u);
  want = mac() ? std::vector<std::string>{"route -n change -host 203.0.113.5 10.9.0.2",
                                          "route -n add -host 203.0.113.5 10.9.0.2",
                                          "route -n change -host 203.0.113.6 10.9.0.2",
                                          "route -n add -host 203.0.113.6 10.9.0.2"}
               : std::vector<std::string>{"ip -4 -force -batch -",
                                          "ip-batch route replace 203.0.113.5/32 via 10.9.0.2",
                                          "ip-batch route replace 203.0.113.6/32 via 10.9.0.2"};
  EXPECT_EQ(callLines(), want);
  EXPECT_EQ(peerroute::Pinned().gateway, "10.9.0.2");

  // Rejects whose routes vanished meanwhile are added as reject routes: all changes first, started
  // together, then the adds that they call for.
  resetCalls();
  EXPECT_EQ(peerroute::RejectAll(), 2u);
  if (mac()) {
    auto calls = callLines();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2),
                UnorderedElementsAre("route -n change -host 203.0.113.5 127.0.0.1 -reject",
                                     "route -n change -host 203.0.113.6 127.0.0.1 -reject"));
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
                UnorderedElementsAre("route -n add -host 203.0.113.5 127.0.0.1 -reject",
                                     "route -n add -host 203.0.113.6 127.0.0.1 -reject"));
  }
  ASSERT_EQ(peerroute::Repin("10.9.0.2"), 2u);

  // A command that fails is counted out and said; the route stays pinned for the next try.
  LogCapture log;
  path.set("PATH", dir / "empty");
  EXPECT_EQ(peerroute::Repin("10.9.0.3"), 0u);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(peerroute::Pinned().keys, ElementsAre("203.0.113.5/32", "203.0.113.6/32"));
}

// Every change to the pins as planned for each tool: Linux keeps a fail route behind each pin, made
// before the pin and deleted before it, and runs a change of more than one command as one batch;
// macOS, which holds one route per destination, keeps none and starts its rejects together.
TEST(RouteBatches, PlansForBothTools) {
  using peerroute::RouteBatch;
  using peerroute::RouteStep;
  const std::vector<std::string> keys{"203.0.113.5/32", "203.0.113.6/32"};
  const std::vector<std::string> one{"203.0.113.5/32"};
  const std::vector<std::string> batch{"ip", "-4", "-force", "-batch", "-"};
  auto ip = [](std::string words) {
    std::vector<std::string> argv{"ip", "-4", "route"};
    for (auto& w : str::fields(words)) argv.push_back(w);
    return argv;
  };
  auto route = [](std::string words) {
    std::vector<std::string> argv{"route", "-n"};
    for (auto& w : str::fields(words)) argv.push_back(w);
    return argv;
  };
  struct Case {
    const char* name;
    RouteBatch got;
    RouteBatch want;
  };
  const Case cases[] = {
      {"linux pins: fail route first, one batch",
       peerroute::PlanPins(RouteTool::Linux, keys, "10.0.0.1"),
       {batch,
        {{0, ip("replace unreachable 203.0.113.5/32 metric 65535"), {}, true},
         {0, ip("add 203.0.113.5/32 via 10.0.0.1"), {}, false},
         {1, ip("replace unreachable 203.0.113.6/32 metric 65535"), {}, true},
         {1, ip("add 203.0.113.6/32 via 10.0.0.1"), {}, false}}}},
      {"linux: one pin is still two commands, so a batch",
       peerroute::PlanPins(RouteTool::Linux, one, "10.0.0.1"),
       {batch,
        {{0, ip("replace unreachable 203.0.113.5/32 metric 65535"), {}, true},
         {0, ip("add 203.0.113.5/32 via 10.0.0.1"), {}, false}}}},
      {"linux unpins: the fail route goes first, then the pin",
       peerroute::PlanUnpins(RouteTool::Linux, one, 65535),
       {batch,
        {{0, ip("del unreachable 203.0.113.5/32 metric 65535"), {}, true},
         {0, ip("del 203.0.113.5/32"), {}, false}}}},
      {"linux unpins of a record without fail routes: the pin alone",
       peerroute::PlanUnpins(RouteTool::Linux, one, 0),
       {{}, {{0, ip("del 203.0.113.5/32"), {}, false}}}},
      {"linux rejects: in place, one batch",
       peerroute::PlanRejects(RouteTool::Linux, keys),
       {batch,
        {{0, ip("replace unreachable 203.0.113.5/32"), {}, false},
         {1, ip("replace unreachable 203.0.113.6/32"), {}, false}}}},
      {"linux repins from reject: in place all the same",
       peerroute::PlanRepins(RouteTool::Linux, one, "10.0.0.2", true),
       {{}, {{0, ip("replace 203.0.113.5/32 via 10.0.0.2"), {}, false}}}},
      {"macOS pins: no fail route beside the pin, one by one",
       peerroute::PlanPins(RouteTool::MacOS, keys, "10.0.0.1"),
       {{},
        {{0, route("add -host 203.0.113.5 10.0.0.1"), {}, false},
         {1, route("add -host 203.0.113.6 10.0.0.1"), {}, false}}}},
      {"macOS rejects: all started together, added where the route is gone",
       peerroute::PlanRejects(RouteTool::MacOS, keys),
       {{},
        {{0, route("change -host 203.0.113.5 127.0.0.1 -reject"),
          route("add -host 203.0.113.5 127.0.0.1 -reject"), false},
         {1, route("change -host 203.0.113.6 127.0.0.1 -reject"),
          route("add -host 203.0.113.6 127.0.0.1 -reject"), false}},
        true}},
      {"macOS repins from reject: delete, then add",
       peerroute::PlanRepins(RouteTool::MacOS, one, "10.0.0.2", true),
       {{},
        {{0, route("delete -host 203.0.113.5"), {}, true},
         {0, route("add -host 203.0.113.5 10.0.0.2"), {}, false}}}},
      {"macOS unpins: a metric in the record that the tool never made is passed over",
       peerroute::PlanUnpins(RouteTool::MacOS, one, 65535),
       {{}, {{0, route("delete -host 203.0.113.5"), {}, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.batchArgv, c.want.batchArgv);
    EXPECT_EQ(c.got.steps, c.want.steps);
    EXPECT_EQ(c.got.together, c.want.together);
  }
  EXPECT_EQ(peerroute::FailMetric(RouteTool::Linux), 65535u);
  EXPECT_EQ(peerroute::FailMetric(RouteTool::MacOS), 0u);
}

// What recovery reads to tell our routes from others': the gateway of a host route, "reject" for
// a reject route of ours, nothing for another address's route.
TEST(HostRouteGateway, BothToolsTellGatewaysAndRejectRoutes) {
  struct Case {
    RouteTool tool;
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {RouteTool::Linux, "203.0.113.9 via 10.0.0.1 dev eth0", "10.0.0.1"},
      {RouteTool::Linux, "unreachable 203.0.113.9", "reject"},
      {RouteTool::Linux, "blackhole 203.0.113.9/32 proto static", "reject"},
      {RouteTool::Linux, "unreachable 203.0.113.99", ""},
      // The fail route behind a pin is not the pin: alone it means the pin is gone.
      {RouteTool::Linux, "203.0.113.9 via 10.0.0.1 dev eth0 \nunreachable 203.0.113.9 metric 65535",
       "10.0.0.1"},
      {RouteTool::Linux, "unreachable 203.0.113.9 metric 65535", ""},
      {RouteTool::Linux, "unreachable 203.0.113.9 \nunreachable 203.0.113.9 metric 65535", "reject"},
      {RouteTool::Linux, "", ""},
      {RouteTool::MacOS,
       "   route to: 203.0.113.9\ndestination: 203.0.113.9\n    gateway: 10.0.0.1\n  interface: en0\n"
       "      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n",
       "10.0.0.1"},
      {RouteTool::MacOS,
       "   route to: 203.0.113.9\ndestination: 203.0.113.9\n    gateway: 127.0.0.1\n  interface: lo0\n"
       "      flags: <UP,GATEWAY,HOST,DONE,STATIC,REJECT>\n",
       "reject"},
      {RouteTool::MacOS,
       "   route to: 203.0.113.9\ndestination: default\n    gateway: 10.0.0.1\n  interface: en0\n"
       "      flags: <UP,GATEWAY,DONE,STATIC,REJECT>\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(peerroute::detail::routeCommands(c.tool).hostGatewayIn(c.output, "203.0.113.9"), c.want);
  }
}

using peerroute::FollowAction;
using peerroute::NetworkView;

TEST(NetworkView, ReadsGatewayAndHostRoutesOfBothListings) {
  struct Case {
    const char* name;
    RouteTool tool;
    const char* listing;
    NetworkView want;
  };
  const Case cases[] = {
      {"linux: pins, a reject route, the tunnel's own routes passed over",
       RouteTool::Linux,
       "default dev xturn0 scope link\n"
       "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
       "10.0.0.0/8 via 10.1.1.1 dev xturn0\n"
       "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20\n"
       "198.18.0.1 via 192.168.1.1 dev eth0\n"
       "203.0.113.9/32 via 192.168.1.1 dev eth0\n"
       "unreachable 203.0.113.9 metric 65535\n"
       "unreachable 8.8.8.8\n"
       "blackhole 9.9.9.9/32\n"
       "unreachable 198.51.100.4 metric 65535\n",
       {"192.168.1.1",
        "eth0",
        "",
        {{"198.18.0.1/32", "192.168.1.1"},
         {"203.0.113.9/32", "192.168.1.1"},
         {"8.8.8.8/32", "reject"},
         {"9.9.9.9/32", "reject"}}}},
      {"linux: the better metric wins, a link without carrier is not usable",
       RouteTool::Linux,
       "default via 10.0.0.1 dev wlan0 metric 600 linkdown\n"
       "default via 10.0.1.1 dev eth1 metric 700\n"
       "default via 10.0.2.1 dev eth2 metric 650\n",
       {"10.0.2.1", "eth2", "", {}}},
      {"linux: only a default through the tunnel and one on a dead link",
       RouteTool::Linux,
       "default via 10.77.0.1 dev xturn0\ndefault via 10.0.0.1 dev wlan0 linkdown\nunreachable 198.18.0.1\n",
       {"", "", "", {{"198.18.0.1/32", "reject"}}}},
      {"linux: nothing at all", RouteTool::Linux, "", {}},
      {"macOS: utun routes passed over, reject and blackhole host routes",
       RouteTool::MacOS,
       "Routing tables\n\nInternet:\n"
       "Destination        Gateway            Flags        Netif Expire\n"
       "0/1                10.77.0.1          UGSc         xturn0\n"
       "default            10.77.0.1          UGSc         xturn0\n"
       "default            192.168.1.1        UGScg        en0\n"
       "default            10.0.0.1           UGScIg       en1\n"
       "8.8.8.8            127.0.0.1          UGHSR        lo0\n"
       "9.9.9.9            127.0.0.1          UGHSB        lo0\n"
       "198.18.0.1         192.168.1.1        UGHS         en0\n"
       "192.168.1          link#4             UCS          en0      !\n"
       "192.168.1.20/32    link#4             UCS          en0      !\n",
       {"192.168.1.1",
        "en0",
        "",
        {{"8.8.8.8/32", "reject"}, {"9.9.9.9/32", "reject"}, {"198.18.0.1/32", "192.168.1.1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peerroute::ReadNetworkView(c.listing, c.tool, "xturn0"), c.want);
  }
}

TEST(NetworkView, PlanFollowsTheGatewayOrRejects) {
  const std::vector<std::string> keys = {"198.18.0.1/32", "8.8.8.8/32"};
  auto pinned = [&](std::string gateway, bool rejected = false) {
    return peerroute::PinnedRoutes{std::move(gateway), keys, "", rejected};
  };
  auto view = [](std::string gateway, std::string first, std::string second) {
    NetworkView v{gateway, "eth0", "", {}};
    if (!first.empty()) v.hostRoutes["198.18.0.1/32"] = first;
    if (!second.empty()) v.hostRoutes["8.8.8.8/32"] = second;
    return v;
  };
  using Keys = std::vector<std::string>;
  struct Case {
    const char* name;
    peerroute::PinnedRoutes pinned;
    NetworkView now;
    FollowAction want;
    Keys moves;  // for a re-pin: the keys it has to move
  };
  const Case cases[] = {
      {"all in place", pinned("10.0.0.1"), view("10.0.0.1", "10.0.0.1", "10.0.0.1"), FollowAction::None, {}},
      {"the gateway moved", pinned("10.0.0.1"), view("10.0.1.1", "10.0.0.1", "10.0.0.1"), FollowAction::Repin,
       keys},
      {"a pin vanished with its link",
       pinned("10.0.0.1"),
       view("10.0.0.1", "10.0.0.1", ""),
       FollowAction::Repin,
       {"8.8.8.8/32"}},
      {"a pin now goes elsewhere",
       pinned("10.0.0.1"),
       view("10.0.0.1", "10.0.0.1", "10.5.5.5"),
       FollowAction::Repin,
       {"8.8.8.8/32"}},
      // Only the gateway of the record moves: no route has to.
      {"routes already moved, our gateway not yet",
       pinned("10.0.0.1"),
       view("10.0.1.1", "10.0.1.1", "10.0.1.1"),
       FollowAction::Repin,
       {}},
      {"a gateway again after rejecting", pinned("10.0.0.1", true), view("10.0.0.1", "reject", "reject"),
       FollowAction::Repin, keys},
      {"no gateway", pinned("10.0.0.1"), view("", "", ""), FollowAction::Reject, {}},
      {"no gateway, routes still via the old one",
       pinned("10.0.0.1"),
       view("", "10.0.0.1", "10.0.0.1"),
       FollowAction::Reject,
       {}},
      {"no gateway, all rejected",
       pinned("10.0.0.1", true),
       view("", "reject", "reject"),
       FollowAction::None,
       {}},
      {"no gateway, a reject route gone",
       pinned("10.0.0.1", true),
       view("", "reject", ""),
       FollowAction::Reject,
       {}},
      {"nothing pinned", {"10.0.0.1", {}, "", false}, view("", "", ""), FollowAction::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peerroute::PlanFollow(c.pinned, c.now), c.want);
    if (c.want == FollowAction::Repin) {
      EXPECT_EQ(peerroute::KeysToRepin(c.pinned, c.now), c.moves);
    }
  }
}

// The real table: a gateway that goes away and comes back through another link, the pin replaced
// in place each time, and the reject route read back and cleared like any pin.
TEST(PinRealRoutes, FollowTheNetworkInANetworkNamespace) {
#ifndef __linux__
  GTEST_SKIP() << "network namespaces are Linux only";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!proc::lookPath("ip")) GTEST_SKIP() << "no ip tool";
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "ip netns unavailable";
  for (const auto& [a, b, addr] :
       {std::tuple{"zta", "ztb", "10.77.0.2/24"}, {"ztc", "ztd", "10.78.0.2/24"}}) {
    ASSERT_TRUE(ns.in({"link", "add", a, "type", "veth", "peer", "name", b}));
    ASSERT_TRUE(ns.in({"addr", "add", addr, "dev", a}));
    ASSERT_TRUE(ns.in({"link", "set", a, "up"}));
    ASSERT_TRUE(ns.in({"link", "set", b, "up"}));
  }
  ASSERT_TRUE(ns.in({"route", "add", "default", "via", "10.77.0.1"}));

  auto failures = inNamespace(ns, [&](const Check& check) {
    auto plan = [&] {
      auto view = peerroute::CurrentNetwork("");
      check(bool(view), "list routes");
      return view ? peerroute::PlanFollow(peerroute::Pinned(), *view) : FollowAction::None;
    };
    peerroute::Clear();
    check(bool(peerroute::PinIP("203.0.113.9")), "pin");
    auto view = peerroute::CurrentNetwork("");
    check(view && view->gateway == "10.77.0.1" && view->device == "zta" && view->localAddress == "10.77.0.2",
          "first view");
    check(plan() == FollowAction::None, "nothing to do at first");

    ns.sh({"ip", "route", "del", "default"});
    check(plan() == FollowAction::Reject, "reject without a default route");
    check(peerroute::RejectAll() == 1, "reject all");
    check(routeTo("203.0.113.9/32") == "unreachable 203.0.113.9; unreachable 203.0.113.9 metric 65535",
          "after reject: " + routeTo("203.0.113.9/32"));
    auto via = peerroute::HostRouteGateway("203.0.113.9/32");
    check(via && *via == peerroute::kRejected, "a reject route is known as one");
    check(plan() == FollowAction::None, "nothing more to do while rejected");

    ns.sh({"ip", "route", "add", "default", "via", "10.78.0.1"});
    check(plan() == FollowAction::Repin, "repin once a gateway is back");
    check(peerroute::Repin("10.78.0.1") == 1, "repin");
    check(routeTo("203.0.113.9/32") == pinnedTo("203.0.113.9", "10.78.0.1", "ztc"),
          "after repin: " + routeTo("203.0.113.9/32"));
    check(plan() == FollowAction::None, "nothing to do after the repin");

    // The link goes down and takes the pin with it: the fail route is there at once, and the
    // address has no host route of ours until the next reaction.
    ns.sh({"ip", "link", "set", "ztc", "down"});
    check(routeTo("203.0.113.9/32") == "unreachable 203.0.113.9 metric 65535",
          "after link down: " + routeTo("203.0.113.9/32"));
    via = peerroute::HostRouteGateway("203.0.113.9/32");
    check(via && via->empty(), "the fail route is not a pin");
    check(plan() == FollowAction::Reject, "reject once the link is gone");
    ns.sh({"ip", "link", "set", "ztc", "up"});
    ns.sh({"ip", "route", "add", "default", "via", "10.78.0.1"});
    check(peerroute::Repin("10.78.0.1") == 1, "repin after the link is back");

    check(peerroute::RejectAll() == 1, "reject again");
    peerroute::Clear();
    check(routeTo("203.0.113.9/32").empty(), "after clear: " + routeTo("203.0.113.9/32"));
  });
  EXPECT_THAT(failures, IsEmpty());
}

}  // namespace
