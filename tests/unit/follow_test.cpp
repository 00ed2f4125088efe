/*
 * Runs the network follower against a routing table kept in a text file and clocks kept in plain
 * fields, so that moves, losses and sleeps need neither a real network nor waiting. A script named
 * ip stands first on PATH, answers listings from that file and logs its calls, which turns route
 * changes into lines to compare. A test edits the table or the clocks, calls runDue with a time of
 * its choosing, and checks the verdict, the commands and the log together. The pins live behind
 * peerroute's free functions and not in the fixture, so set-up and tear-down both clear them.
 */
#include "app/follow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "peerroute/peerroute.h"
#include "support/testing.h"

namespace {

using app::NetworkFollower;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;
using testing_support::writeScript;
using Verdict = NetworkFollower::Verdict;

// The line the script logs when the main table is listed. changes() leaves such lines out and
// listings() counts them, so the text has to match the command to the letter.
constexpr char kList[] = "ip -4 route show table main";

// A fake ip that lists the main table from the file "routes" and writes down every call; the
// test rewrites the table as the network changes. The device "lo" has 127.0.0.1, so the local
// address is real; another device name has none.
class FollowTest : public testing::Test {
 protected:
  void SetUp() override {
    // A call is logged before it is answered. With -batch as third argument, the commands come
    // from standard input and are logged one by one as "ip-batch ...". Other commands, such as
    // "route replace", succeed without touching the table, so a test has to write the table that
    // such a command would have led to.
    writeScript(dir / "ip", "echo \"ip $*\" >> '" + (dir / "calls") +
                                "'\n"
                                "[ \"$3\" = -batch ] && { while read -r l; do echo \"ip-batch $l\" >> '" +
                                (dir / "calls") +
                                "'; done; exit 0; }\n"
                                "case \"$*\" in\n"
                                "  '-4 route show table main') cat '" +
                                (dir / "routes") +
                                "' ;;\n"
                                "  '-4 route show default') grep '^default' '" +
                                (dir / "routes") + "' ;;\n" + "esac\nexit 0\n");
    // The script's directory comes first so that "ip" finds it; the system directories stay
    // because the script itself needs cat and grep.
    path.set("PATH", dir.path() + ":/usr/bin:/bin");
    // Selects the Linux form of the commands on whatever system the test runs, and keeps the
    // former choice for TearDown.
    previous = peerroute::detail::useRouteTool(peerroute::RouteTool::Linux);
    peerroute::Clear();
    table("default via 10.0.0.1 dev lo\n198.18.0.1 via 10.0.0.1 dev lo\n");
    ASSERT_TRUE(peerroute::PinIP("198.18.0.1"));
  }
  // The pins are cleared while the Linux tool is still selected and the script still leads PATH.
  // With the tool put back first, the clean-up would no longer be sure to end in the script.
  void TearDown() override {
    peerroute::Clear();
    peerroute::detail::useRouteTool(previous);
  }

  void table(const std::string& routes) { writeFile(dir / "routes", routes); }
  // The calls since the last look, without the listings.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& line : str::split(readFile(dir / "calls"), "\n")) {
      if (!line.empty() && line != kList) out.push_back(line);
    }
    // Emptying the log makes the next look start afresh. It also sets the count of listings() back
    // to 0, so that count has to be read first.
    writeFile(dir / "calls", "");
    return out;
  }
  // Counts how often the main table was read, the sign that the follower looked at the network.
  // Unlike changes(), it leaves the log as it is.
  int listings() {
    auto text = readFile(dir / "calls");
    int n = 0;
    for (const auto& line : str::split(text, "\n")) n += line == kList;
    return n;
  }

  // The settings hold lambdas that read the fixture's fields at each call, so a test can change
  // clock and resolvers after the follower is built. They capture this, so the follower must not
  // outlive the fixture. The call of changes() drops what set-up and construction logged.
  std::unique_ptr<NetworkFollower> follower() {
    app::FollowSettings s;
    s.readClocks = [this] { return clock; };
    s.resolvers = [this] { return resolvers; };
    auto f = std::make_unique<NetworkFollower>("xturn0", t0, s);
    changes();
    return f;
  }
  // Both clocks move on together: no sleep.
  void pass(seconds d) {
    // To imitate a sleep, a test afterwards adds to sinceBoot alone; the gap that opens between
    // the two readings is the time asleep.
    clock.awake += d;
    clock.sinceBoot += d;
  }

  files::TempDir dir;
  ScopedEnv path;
  peerroute::RouteTool previous{};
  // Equal readings, so the follower starts without a gap that could pass for a sleep.
  clocks::Reading clock{seconds(1000), seconds(1000)};
  std::vector<std::string> resolvers;
  // A fixed origin: tests add seconds to it instead of reading the clock again, so the speed of
  // the machine does not decide which check is due.
  const NetworkFollower::Clock::time_point t0 = NetworkFollower::Clock::now();
};

// One step each: what the table shows by the next pin check, and what the follower makes of it.
TEST_F(FollowTest, ThePinsFollowAMoveALossAndTheReturn) {
  struct Step {
    const char* name;
    std::string routes;
    std::vector<std::string> resolvers;
    Verdict verdict;
    std::vector<std::string> commands;
    std::vector<std::string> log;
  };
  const Step steps[] = {
      {"nothing changed",
       "default via 10.0.0.1 dev lo\n198.18.0.1 via 10.0.0.1 dev lo\n",
       {},
       Verdict::Nothing,
       {},
       {}},
      {"a new gateway",
       "default via 10.0.0.2 dev lo\n198.18.0.1 via 10.0.0.1 dev lo\n",
       {},
       Verdict::PathChanged,
       {"ip -4 route replace 198.18.0.1/32 via 10.0.0.2"},
       {"[cli] network changed: gateway 10.0.0.1 → 10.0.0.2; 1 routes re-pinned"}},
      {"no default route",
       "198.18.0.1 via 10.0.0.2 dev lo\n",
       {},
       Verdict::NetworkLost,
       {"ip -4 route replace unreachable 198.18.0.1/32"},
       {"[cli] waiting for network: no default route (1 routes rejected)"}},
      {"still none, the reject route in place", "unreachable 198.18.0.1\n", {}, Verdict::Nothing, {}, {}},
      {"still none, the reject route gone with a link",
       "",
       {},
       Verdict::Nothing,
       {"ip -4 route replace unreachable 198.18.0.1/32"},
       {}},
      {"a gateway again",
       "default via 10.0.0.2 dev lo\nunreachable 198.18.0.1\n",
       {},
       Verdict::PathChanged,
       {"ip -4 route replace 198.18.0.1/32 via 10.0.0.2"},
       {"[cli] network changed: gateway none → 10.0.0.2; 1 routes re-pinned"}},
      {"a pin gone, the path the same",
       "default via 10.0.0.2 dev lo\n",
       {},
       Verdict::Nothing,
       {"ip -4 route replace 198.18.0.1/32 via 10.0.0.2"},
       {"[cli] network: 1 routes re-pinned via 10.0.0.2"}},
      {"another local address",
       "default via 10.0.0.2 dev zt-none0\n198.18.0.1 via 10.0.0.2 dev zt-none0\n",
       {},
       Verdict::PathChanged,
       {},
       {"[cli] network changed: local address 127.0.0.1 → none; 0 routes re-pinned"}},
      {"a reaction that finds everything right",
       "default via 10.0.0.2 dev zt-none0\n198.18.0.1 via 10.0.0.2 dev zt-none0\n",
       {},
       Verdict::Nothing,
       {},
       {}},
      {"a new resolver",
       "default via 10.0.0.2 dev zt-none0\n198.18.0.1 via 10.0.0.2 dev zt-none0\n",
       {"192.0.2.53"},
       Verdict::Nothing,
       {"ip -4 -force -batch -", "ip-batch route replace unreachable 192.0.2.53/32 metric 65535",
        "ip-batch route add 192.0.2.53/32 via 10.0.0.2"},
       {"[cli] pinned host route 192.0.2.53/32 via 10.0.0.2"}},
  };
  auto f = follower();
  auto now = t0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    table(step.routes);
    resolvers = step.resolvers;
    // Thirty seconds make the pin check due in each step. The clocks move by the same amount, so
    // no step looks like a wake-up.
    now += seconds(30);
    pass(seconds(30));
    LogCapture log;
    EXPECT_EQ(f->runDue(now), step.verdict);
    EXPECT_EQ(changes(), step.commands);
    EXPECT_EQ(log.lines(), step.log);
    // Waiting outlasts the verdict: NetworkLost is given once, when the default route goes, and
    // the "still none" steps return Nothing while the follower still waits. Step names are matched
    // here, so renaming those steps changes what is expected.
    EXPECT_EQ(f->waitingForNetwork(),
              step.verdict == Verdict::NetworkLost || std::string(step.name).starts_with("still none"));
  }
  EXPECT_EQ(peerroute::Pinned().gateway, "10.0.0.2");
  EXPECT_FALSE(peerroute::Pinned().rejected);
}

// The tick between pin checks reads the clocks and nothing else, unless they drifted apart.
TEST_F(FollowTest, AWakeIsAReactionAndALongSleepRestartsTheRelay) {
  auto f = follower();
  LogCapture log;
  pass(seconds(5));
  EXPECT_EQ(f->runDue(t0 + seconds(5)), Verdict::Nothing);
  EXPECT_EQ(listings(), 0);

  pass(seconds(5));
  // On top of a normal tick of 5 s, the gap grows by 20 s. That makes the follower read the table,
  // which the tick before did not; the network is unchanged and the sleep short, so the verdict
  // stays Nothing.
  clock.sinceBoot += seconds(20);
  EXPECT_EQ(f->runDue(t0 + seconds(10)), Verdict::Nothing);
  EXPECT_EQ(listings(), 1);
  EXPECT_THAT(log.lines(), ElementsAre("[cli] woke from sleep (20 s asleep)"));

  // After a long sleep on the same network, only the relay client starts over.
  log.clear();
  changes();
  pass(seconds(5));
  // A sleep of 400 s counts as long where 20 s did not. The routes are still right, so LongSleep
  // comes without a route command.
  clock.sinceBoot += seconds(400);
  EXPECT_EQ(f->runDue(t0 + seconds(15)), Verdict::LongSleep);
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("[cli] woke from sleep (400 s asleep)"));

  // Woken on another network: the move says it all.
  log.clear();
  // A new gateway and another sleep of 400 s arrive together. PathChanged takes precedence over
  // LongSleep, and the pin is moved within the same call.
  table("default via 10.0.0.9 dev lo\n198.18.0.1 via 10.0.0.1 dev lo\n");
  pass(seconds(5));
  clock.sinceBoot += seconds(400);
  EXPECT_EQ(f->runDue(t0 + seconds(20)), Verdict::PathChanged);
  EXPECT_THAT(changes(), ElementsAre("ip -4 route replace 198.18.0.1/32 via 10.0.0.9"));
}

// The connect's watch judges the network the moment it starts, before anything waits on it, and
// hands the connected loop what is left: a network lost (and still gone), a path changed meanwhile.
TEST_F(FollowTest, TheConnectJudgesTheNetworkAtOnceAndHandsOverWhatIsLeft) {
  app::FollowSettings s;
  s.readClocks = [this] { return clock; };
  s.resolvers = [this] { return resolvers; };
  struct Case {
    const char* name;
    std::string routes;
    Verdict pending;
    std::vector<std::string> commands;
    std::vector<std::string> log;
  };
  // Both rows start from the pin made in SetUp. The second needs the first to leave it untouched,
  // or its one command would not be the change to an unreachable route.
  const Case cases[] = {
      {"the network as the pins have it",
       "default via 10.0.0.1 dev lo\n198.18.0.1 via 10.0.0.1 dev lo\n",
       Verdict::Nothing,
       {},
       {}},
      {"no default route",
       "198.18.0.1 via 10.0.0.1 dev lo\n",
       Verdict::NetworkLost,
       {"ip -4 route replace unreachable 198.18.0.1/32"},
       {"[cli] waiting for network: no default route (1 routes rejected)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table(c.routes);
    changes();
    LogCapture log;
    // The constructor does the judging: its commands and log lines are compared before start() is
    // called.
    app::ConnectWatch watch("xturn0", s);
    EXPECT_EQ(changes(), c.commands);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(watch.waitingForNetwork(), c.pending == Verdict::NetworkLost);
    watch.start();
    // The hand-over passes on the follower together with the verdict still to be dealt with. In
    // the second row that is the NetworkLost found by the constructor, and the follower goes on
    // waiting.
    auto handed = watch.handOver("xturn0");
    EXPECT_EQ(handed.pending, c.pending);
    EXPECT_EQ(handed.follower.waitingForNetwork(), c.pending == Verdict::NetworkLost);
    // A later stop (the run's clean-up) finds nothing left to stop.
    watch.stop();
  }
}

}  // namespace
