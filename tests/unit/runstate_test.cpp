// The crash record, the data-directory lock and the recovery that undoes what a dead engine left
// behind, without ever running, signalling or deleting something the record merely names.
#include "runstate/runstate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "freeturn/ensure.h"
#include "support/testing.h"

namespace runstate {
namespace {

using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;
using testing_support::writeScript;

constexpr char kRunConf[] = "[Interface]\nPrivateKey = OURKEY=\nPostDown = touch /tmp/never\n[Peer]\n";

// Fake route tool, wg and wg-quick. They write down every call that changes something; `ip route
// show` answers from the file "routes", `wg show` from "interfaces" and "key".
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files::mkdirAll(tmp / "bin", 0755));
    ASSERT_TRUE(files::mkdirAll(tmp / "data/bin", 0755));
    ASSERT_TRUE(files::mkdirAll(tmp / "data/run", 0755));
    const std::string calls = tmp / "calls";
    writeScript(tmp / "bin/ip",
                "case \"$*\" in\n"
                "  '-4 route show exact '*) grep -E \"^(unreachable )?${5%/32}( |\\$)\" '" +
                    (tmp / "routes") +
                    "'; exit 0 ;;\n"
                    "  '-4 rule show') cat '" +
                    (tmp / "rules") +
                    "' 2>/dev/null; exit 0 ;;\n"
                    "  '-6 rule show') exit 0 ;;\n"
                    "esac\n"
                    "echo \"ip $*\" >> '" +
                    calls + "'\n");
    writeScript(tmp / "bin/wg",
                "case \"$*\" in\n"
                "  'show interfaces') cat '" +
                    (tmp / "interfaces") +
                    "' 2>/dev/null; exit 0 ;;\n"
                    "  'show xturn0 private-key') cat '" +
                    (tmp / "key") +
                    "' ;;\n"
                    "  'show xturn0 fwmark') cat '" +
                    (tmp / "fwmark") +
                    "' 2>/dev/null; exit 0 ;;\n"
                    "  *) exit 9 ;;\n"
                    "esac\n");
    // `nft list tables` answers from the file "nft-tables", `nft list table …` from "nft-rules".
    writeScript(tmp / "bin/nft",
                "case \"$*\" in\n"
                "  'list tables') cat '" +
                    (tmp / "nft-tables") +
                    "' 2>/dev/null; exit 0 ;;\n"
                    "  'list table '*) cat '" +
                    (tmp / "nft-rules") +
                    "' 2>/dev/null; exit 0 ;;\n"
                    "esac\n"
                    "echo \"nft $* $(tr '\\n' ' ')\" >> '" +
                    calls + "'\n");
    // Keeps the configuration it was given, to show what a leftover's tear-down saw.
    writeScript(tmp / "bin/wg-quick", "echo \"wg-quick $1 $(basename \"$2\")\" >> '" + calls +
                                          "'\ncat \"$2\" > '" + (tmp / "down.conf") + "'\n");
    env.set("PATH", (tmp / "bin") + ":/usr/bin:/bin");
    trusted.tools.WG = tmp / "bin/wg";
    trusted.tools.WGQuick = tmp / "bin/wg-quick";
    trusted.tools.Backend = wireguard::kBackendWGQuick;
    trusted.relayClient = tmp / "data/bin/client";
  }
  void TearDown() override {
    for (auto& c : children) {
      c->signalGroup(SIGKILL);
      c->wait();
    }
  }
  std::shared_ptr<proc::Child> start(std::vector<std::string> argv) {
    auto child = proc::spawn({.argv = std::move(argv), .newProcessGroup = true});
    EXPECT_TRUE(child);
    children.push_back(*child);
    return *child;
  }
  // The data directory's relay client, as a copy of sleep, running.
  std::shared_ptr<proc::Child> startRelayClient() {
    EXPECT_TRUE(proc::run({.argv = {"cp", "/bin/sleep", trusted.relayClient}}));
    return start({trusted.relayClient, "30"});
  }
  Relay relayOf(const std::shared_ptr<proc::Child>& child, const std::string& path) {
    auto id = procinfo::identify(child->pid());
    EXPECT_TRUE(id);
    return Relay{child->pid(), path, id ? id->startTime : 0};
  }
  bool signalled(const std::shared_ptr<proc::Child>& child) {
    return child->waitFor(std::chrono::milliseconds(300)).has_value();
  }
  void tunnelIsUp(const std::string& key = "OURKEY=") {
    writeFile(tmp / "interfaces", "wg7 xturn0\n");
    writeFile(tmp / "key", key + "\n");
  }
  std::string calls() const { return readFile(tmp / "calls"); }
  std::string dataDir() const { return tmp / "data"; }
  std::string runConf() const { return tmp / "data/run/xturn0.conf"; }
  Record deadEngine() const {
    Record r;
    r.enginePid = 999999;  // no such process
    r.gateway = "10.0.0.1";
    return r;
  }

  files::TempDir tmp{"runstate"};
  ScopedEnv env;
  Trusted trusted;
  std::vector<std::shared_ptr<proc::Child>> children;
};

TEST_F(Recovery, RecordRoundTripsAndADamagedOneIsAnError) {
  Record r;
  r.enginePid = 4242;
  r.engine = {"/usr/bin/zepra-tunlet", 77};
  r.gateway = "192.168.1.1";
  r.routes = {"203.0.113.9/32", "1.1.1.1/32"};
  r.formerGateway = "192.168.7.1";
  r.rejected = true;
  r.failMetric = 65535;
  r.relay = Relay{4243, "/data/bin/client", 78};
  r.tunnel = Tunnel{"/data/run/xturn0.conf", "/usr/bin/wg-quick", 4244, 79};
  r.protection.nftTable = true;
  r.protection.blackholeTable = 51821;
  r.dns.backend = dns::Backend::File;
  r.dns.original = dns::FileState{dns::FileState::Kind::Symlink, "../run/resolv.conf", "", 0644, 0, 0};
  r.dns.ours = "nameserver 10.77.0.1\n";
  ASSERT_TRUE(Save(dataDir(), r));
  EXPECT_EQ(testing_support::fileMode(Path(dataDir())), 0600);
  auto back = Load(dataDir());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->enginePid, 4242);
  EXPECT_EQ((*back)->engine, r.engine);
  EXPECT_EQ((*back)->routes, r.routes);
  EXPECT_EQ((*back)->formerGateway, "192.168.7.1");
  EXPECT_TRUE((*back)->rejected);
  EXPECT_EQ((*back)->failMetric, 65535u);
  ASSERT_TRUE((*back)->relay);
  EXPECT_EQ((*back)->relay->path, "/data/bin/client");
  EXPECT_EQ((*back)->relay->startTime, 78u);
  ASSERT_TRUE((*back)->tunnel);
  EXPECT_EQ((*back)->tunnel->conf, "/data/run/xturn0.conf");
  EXPECT_EQ((*back)->tunnel->upPid, 4244);
  EXPECT_EQ((*back)->tunnel->upStartTime, 79u);
  EXPECT_TRUE((*back)->protection.nftTable);
  EXPECT_EQ((*back)->protection.blackholeTable, 51821u);
  EXPECT_EQ((*back)->dns, r.dns);

  for (const char* damaged :
       {"{", "[]", "{\"routes\": 5}", "{\"relay\": {\"pid\": \"x\"}}", "{\"rejected\": \"yes\"}",
        "{\"fail_metric\": -1}", "{\"fail_metric\": 4294967296}",
        "{\"protection\": {\"nftTable\": \"inet filter\"}}", "{\"dns\": {\"backend\": \"hosts\"}}"}) {
    writeFile(Path(dataDir()), damaged);
    EXPECT_FALSE(Load(dataDir())) << damaged;
  }
  ASSERT_TRUE(files::removeIfExists(Path(dataDir())));
  auto none = Load(dataDir());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The leak protection goes right after the tunnel: until the tunnel is down, its traffic must still
// meet it. The tunnel interface is gone (here: never existed), so the rules wg-quick left for its
// table go too, as a pair, and no other rule.
TEST_F(Recovery, UndoesTunnelProtectionRelayAndRoutesInThatOrder) {
  auto relay = startRelayClient();
  writeFile(runConf(), kRunConf, 0600);
  tunnelIsUp();
  writeFile(tmp / "routes", "203.0.113.9 via 10.0.0.1 dev eth0\n1.1.1.1 via 10.0.0.1 dev eth0\n");
  writeFile(tmp / "rules",
            "0:\tfrom all lookup local\n"
            "32764:\tfrom all lookup main suppress_prefixlength 0\n"
            "32765:\tnot from all fwmark 0xca6c lookup 51820\n"
            "32766:\tfrom all lookup main\n");
  Record r = deadEngine();
  r.routes = {"203.0.113.9/32", "1.1.1.1/32"};
  r.relay = relayOf(relay, trusted.relayClient);
  r.tunnel = Tunnel{runConf(), trusted.tools.WGQuick};
  r.protection.nftTable = true;
  r.protection.blackholeTable = 51820;
  ASSERT_TRUE(Save(dataDir(), r));

  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.found);
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.damaged);
  EXPECT_EQ(out.otherEngine, 0);
  EXPECT_EQ(relay->waitFor(std::chrono::seconds(5))->text(), "signal: terminated");
  EXPECT_EQ(calls(),
            "wg-quick down xturn0.conf\n"
            "ip -4 rule del priority 32765\n"
            "ip -4 rule del priority 32764\n"
            "ip -4 route del blackhole default table 51820 metric 4294967295\n"
            "nft -f - table inet zepra_tunlet delete table inet zepra_tunlet \n"
            "ip -4 route del 203.0.113.9/32\n"
            "ip -4 route del 1.1.1.1/32\n");
  // wg-quick saw the run file without its hook commands.
  EXPECT_EQ(readFile(tmp / "down.conf"), "[Interface]\nPrivateKey = OURKEY=\n[Peer]\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[cli] recovered: wg-quick down " + runConf(),
                             "[cli] recovered: removed leak protection",
                             "[cli] recovered: stopped relay client pid " + std::to_string(relay->pid()) +
                                 " (" + trusted.relayClient + ")",
                             "[cli] recovered: deleted host route 203.0.113.9/32",
                             "[cli] recovered: deleted host route 1.1.1.1/32",
                         }));
  EXPECT_FALSE(files::exists(Path(dataDir())));
  EXPECT_FALSE(files::exists(runConf())) << "the private key must not stay behind";
}

// The system's resolvers come back before anything else goes: a tunnel on its way down must not
// stay the place every name is sent to. A step that fails keeps the record for -cleanup.
TEST_F(Recovery, TheResolversAreRestoredFirst) {
  writeScript(tmp / "bin/resolvectl", "echo \"resolvectl $*\" >> '" + (tmp / "calls") + "'\n");
  writeFile(runConf(), kRunConf, 0600);
  tunnelIsUp();
  Record r = deadEngine();
  r.tunnel = Tunnel{runConf(), trusted.tools.WGQuick};
  r.dns.backend = dns::Backend::Resolved;
  r.dns.interface = "xturn0";
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(calls(), "resolvectl revert xturn0\nwg-quick down xturn0.conf\n");
  EXPECT_EQ(log.lines().at(0), "[cli] recovered: restored the system's DNS settings");
  EXPECT_FALSE(files::exists(Path(dataDir())));

  writeScript(tmp / "bin/resolvectl", "echo 'Access denied' >&2; exit 1\n");
  r.tunnel.reset();
  ASSERT_TRUE(Save(dataDir(), r));
  out = Recover(dataDir(), trusted);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(files::exists(Path(dataDir())));
}

// The host routes of a dead engine, most of them ours. Routes that were moving to another
// gateway, or waiting for a network as reject routes: each of ours goes, one via a third gateway
// is someone else's. Fail routes behind the pins, one pin already taken by a link that went down:
// the pins go first, then every fail route, so no moment lets an address loop into a tunnel.
TEST_F(Recovery, HostRoutesOfADeadEngine) {
  const struct Case {
    const char* name;
    std::string listing;  // the routes the system shows
    std::function<void(Record&)> recorded;
    std::string calls;
    std::vector<std::string> log;
  } cases[] = {
      {"moving or rejected",
       "203.0.113.9 via 10.0.0.2 dev eth1\n"
       "1.1.1.1 via 10.0.0.1 dev eth0\n"
       "unreachable 8.8.8.8\n"
       "198.51.100.1 via 192.168.9.9 dev eth0\n",
       [](Record& r) {
         r.gateway = "10.0.0.2";
         r.formerGateway = "10.0.0.1";
         r.rejected = true;
         r.routes = {"203.0.113.9/32", "1.1.1.1/32", "8.8.8.8/32", "198.51.100.1/32"};
       },
       "ip -4 route del 203.0.113.9/32\n"
       "ip -4 route del 1.1.1.1/32\n"
       "ip -4 route del 8.8.8.8/32\n",
       {
           "[cli] recovered: deleted host route 203.0.113.9/32",
           "[cli] recovered: deleted host route 1.1.1.1/32",
           "[cli] recovered: deleted reject route 8.8.8.8/32",
           "[cli] recovered: host route 198.51.100.1/32 now goes via 192.168.9.9, not 10.0.0.2: left alone",
       }},
      {"fail routes behind the pins",
       "203.0.113.9 via 10.0.0.1 dev eth0\n"
       "unreachable 203.0.113.9 metric 65535\n"
       "unreachable 1.1.1.1 metric 65535\n",
       [](Record& r) {
         r.routes = {"203.0.113.9/32", "1.1.1.1/32"};
         r.failMetric = 65535;
       },
       "ip -4 route del 203.0.113.9/32\n"
       "ip -4 route del unreachable 203.0.113.9/32 metric 65535\n"
       "ip -4 route del unreachable 1.1.1.1/32 metric 65535\n",
       {
           "[cli] recovered: deleted host route 203.0.113.9/32",
           "[cli] recovered: host route 1.1.1.1/32 is already gone",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::removeIfExists(tmp / "calls");
    writeFile(tmp / "routes", c.listing);
    Record r = deadEngine();
    c.recorded(r);
    ASSERT_TRUE(Save(dataDir(), r));

    LogCapture log;
    auto out = Recover(dataDir(), trusted);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_FALSE(files::exists(Path(dataDir())));
  }
}

// Whoever can write the data directory writes the record: each planted claim below must run
// nothing, signal nothing and delete nothing, and the record stays to say what was refused.
TEST_F(Recovery, ACraftedRecordRunsNothingAndSignalsNothing) {
  const std::string marker = tmp / "ran";
  writeScript(tmp / "evil", "touch '" + marker + "'");
  writeFile(tmp / "foreign.conf", "[Interface]\nPreDown = touch " + marker + "\n");
  auto victim = start({"/bin/sleep", "30"});
  // A process whose arguments name the client: anyone may start one, as any user.
  EXPECT_TRUE(proc::run({.argv = {"cp", "/bin/sleep", trusted.relayClient}}));
  auto namesClient = start({"/bin/sh", "-c", "sleep 30; exit 0", trusted.relayClient});
  // A client of the user's own in a directory that anyone may write to: anyone could have put
  // another program there.
  const std::string sharedClient = tmp / "shared/client";
  ASSERT_TRUE(files::mkdirAll(tmp / "shared", 0777));
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0777), 0);
  EXPECT_TRUE(proc::run({.argv = {"cp", "/bin/sleep", sharedClient}}));
  auto shared = start({sharedClient, "30"});

  struct Case {
    const char* name;
    std::function<void(Record&)> plant;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a script as wg-quick, a foreign configuration",
       [&](Record& r) {
         r.tunnel = Tunnel{tmp / "foreign.conf", tmp / "evil"};
       },
       "[cli] recovery: recorded tunnel configuration " + (tmp / "foreign.conf") + " is not " + runConf()},
      {"a relay client that other users can change",
       [&](Record& r) { r.relay = relayOf(shared, sharedClient); },
       "[cli] recovery: recorded relay client " + sharedClient + " is not " + trusted.relayClient + " and " +
           (tmp / "shared") + " is writable by users other than root: pid " + std::to_string(shared->pid()) +
           " not signalled"},
      {"a relay client given by a relative path", [&](Record& r) { r.relay = relayOf(victim, "bin/sleep"); },
       "[cli] recovery: recorded relay client bin/sleep is not " + trusted.relayClient + ": pid " +
           std::to_string(victim->pid()) + " not signalled"},
      {"a root-owned program that the recorded process does not run",
       [&](Record& r) { r.relay = relayOf(victim, "/bin/true"); },
       "[cli] recovery: pid " + std::to_string(victim->pid()) + " does not run /bin/true"},
      {"the client's path among another program's arguments",
       [&](Record& r) { r.relay = relayOf(namesClient, trusted.relayClient); },
       "[cli] recovery: pid " + std::to_string(namesClient->pid()) + " does not run " + trusted.relayClient},
      {"a pid that another process has now",
       [&](Record& r) {
         r.relay = relayOf(victim, trusted.relayClient);
         r.relay->startTime += 1;
       },
       "[cli] recovered: relay client pid " + std::to_string(victim->pid()) + " is already gone"},
      {"a route that is not a host route",
       [&](Record& r) {
         r.routes = {"0.0.0.0/0", "-x/32"};
       },
       "[cli] recovery: host route \"0.0.0.0/0\""},
      {"a host route through another gateway", [&](Record& r) { r.routes = {"198.51.100.1/32"}; },
       "[cli] recovered: host route 198.51.100.1/32 now goes via 192.168.9.9, not 10.0.0.1: left alone"},
  };
  writeFile(tmp / "routes", "198.51.100.1 via 192.168.9.9 dev eth0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = deadEngine();
    c.plant(r);
    ASSERT_TRUE(Save(dataDir(), r));
    LogCapture log;
    auto out = Recover(dataDir(), trusted);
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(files::exists(marker));
    EXPECT_FALSE(signalled(victim));
    EXPECT_FALSE(signalled(namesClient));
    EXPECT_FALSE(signalled(shared));
    if (!c.refusal.empty()) {
      EXPECT_TRUE(log.contains(c.refusal)) << log.text();
    }
    // A refused step keeps the record; a route of someone else's is simply not ours to undo.
    bool refused = c.refusal.starts_with("[cli] recovery: ");
    EXPECT_EQ(out.ok, !refused) << log.text();
    EXPECT_EQ(files::exists(Path(dataDir())), refused);
  }
}

TEST_F(Recovery, ALeftoverInterfaceIsTakenDownOnlyWhenItIsOurs) {
  // wg cannot read the key: the fake answers from a file that is not there.
  const std::string kKeyUnreadable = "<unreadable>";
  writeFile(runConf(), kRunConf, 0600);
  struct Case {
    std::string interfaces, key;
    bool found, ok;
    std::string down;
  };
  const std::vector<Case> cases = {
      {"", "", false, true, ""},       // nothing there
      {"wg0\n", "", false, true, ""},  // someone else's interface name
      {"xturn0\n", "OURKEY=", true, true, "wg-quick down xturn0.conf\n"},
      {"xturn0\n", "(none)", true, true, "wg-quick down xturn0.conf\n"},  // stopped before its key was set
      {"xturn0\n", "THEIRKEY=", false, false, ""},                        // same name, another configuration
      // A userspace WireGuard killed outright leaves its socket, so wg lists a name it cannot
      // answer for; no interface of that name exists here: nothing to take down.
      {"xturn0\n", kKeyUnreadable, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interfaces + c.key);
    writeFile(runConf(), kRunConf, 0600);
    writeFile(tmp / "interfaces", c.interfaces);
    if (c.key == kKeyUnreadable) {
      (void)files::removeIfExists(tmp / "key");
    } else {
      writeFile(tmp / "key", c.key);
    }
    (void)files::removeIfExists(tmp / "calls");
    LogCapture log;
    auto out = Recover(dataDir(), trusted);  // no record at all
    EXPECT_EQ(out.found, c.found);
    EXPECT_EQ(out.ok, c.ok) << log.text();
    EXPECT_EQ(calls(), c.down);
    EXPECT_EQ(files::exists(runConf()), c.down.empty());
  }
}

TEST_F(Recovery, AWgQuickUpThatOutlivedItsEngineIsStoppedFirst) {
  // The recorded wg-quick is still at work; the one found on this system is that very script.
  writeScript(tmp / "bin/wg-quick",
              "[ \"$1\" = up ] && exec sleep 30\necho \"wg-quick $1\" >> '" + (tmp / "calls") + "'\n");
  auto up = start({trusted.tools.WGQuick, "up", runConf()});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until the script has replaced itself
  auto id = procinfo::identify(up->pid());
  ASSERT_TRUE(id);
  writeFile(runConf(), kRunConf, 0600);
  tunnelIsUp();
  Record r = deadEngine();
  r.tunnel = Tunnel{runConf(), trusted.tools.WGQuick, up->pid(), id->startTime};
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  // "exec sleep" made it another program: it is no longer wg-quick and is left alone.
  EXPECT_FALSE(signalled(up));
  EXPECT_TRUE(out.ok) << log.text();

  // A wg-quick that is still itself is stopped before the tunnel is taken down. Like the real one,
  // it undoes its work on SIGTERM by asking a helper of its group (the userspace daemon), which
  // must still be there when it does.
  writeScript(tmp / "bin/wg-quick", R"SH(cd "$(dirname "$0")/.."
if [ "$1" = up ]; then
  (trap 'rm -f helper; exit 0' TERM; touch helper; while :; do sleep 0.05; done) & helper=$!
  while [ ! -e helper ]; do sleep 0.01; done
  # The undoing takes its time, as wg-quick's own commands do.
  trap 'sleep 0.3; [ -e helper ] && echo "undone with its helper" >> calls; kill $helper; exit 0' TERM
  wait
fi
echo "wg-quick $1" >> calls
)SH");
  auto up2 = start({trusted.tools.WGQuick, "up", runConf()});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto id2 = procinfo::identify(up2->pid());
  ASSERT_TRUE(id2);
  r.tunnel = Tunnel{runConf(), trusted.tools.WGQuick, up2->pid(), id2->startTime};
  writeFile(runConf(), kRunConf, 0600);
  ASSERT_TRUE(Save(dataDir(), r));
  (void)files::removeIfExists(tmp / "calls");
  log.clear();
  out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.ok) << log.text();
  EXPECT_TRUE(signalled(up2));
  EXPECT_EQ(log.lines().at(0), "[cli] recovered: stopped wg-quick up pid " + std::to_string(up2->pid()));
  EXPECT_EQ(log.lines().at(1), "[cli] recovered: wg-quick down " + runConf());
  EXPECT_EQ(calls(), "undone with its helper\nwg-quick down\n");
}

// A run with -freeturn PATH records the user's own client: it is stopped like the data
// directory's client, from wherever it lives, as long as only root can change it.
// A wg-quick up stopped halfway seldom undoes its work (its engine is gone, and with it the reader
// of its output): the rule pair it added before it made its nft tables is found through the
// routing table its interface named while it still answered.
TEST_F(Recovery, TheRulesOfAWgQuickUpStoppedHalfwayGo) {
  writeScript(tmp / "bin/wg-quick", R"SH(cd "$(dirname "$0")/.."
if [ "$1" = up ]; then
  trap 'kill $!; exit 1' TERM
  sleep 30 & wait
fi
echo "wg-quick $1" >> calls
)SH");
  writeFile(tmp / "fwmark", "0xca6c\n");
  writeFile(tmp / "rules",
            "0:\tfrom all lookup local\n"
            "32764:\tfrom all lookup main suppress_prefixlength 0\n"
            "32765:\tnot from all fwmark 0xca6c lookup 51820\n"
            "32766:\tfrom all lookup main\n");
  auto up = start({trusted.tools.WGQuick, "up", runConf()});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto id = procinfo::identify(up->pid());
  ASSERT_TRUE(id);
  writeFile(runConf(), kRunConf, 0600);
  Record r = deadEngine();
  r.tunnel = Tunnel{runConf(), trusted.tools.WGQuick, up->pid(), id->startTime};
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.ok) << log.text();
  EXPECT_TRUE(signalled(up));
  EXPECT_EQ(calls(), "ip -4 rule del priority 32765\nip -4 rule del priority 32764\n");
  EXPECT_TRUE(log.contains("[cli] recovered: no rule of wg-quick's for routing table 51820 is left"))
      << log.text();
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

TEST_F(Recovery, AUsersOwnRelayClientIsStoppedWhereverItLives) {
  const std::string own = tmp / "opt/relay/client";
  ASSERT_TRUE(files::mkdirAll(tmp / "opt/relay", 0755));
  ASSERT_TRUE(proc::run({.argv = {"cp", "/bin/sleep", own}}));
  auto relay = start({own, "30"});
  Record r = deadEngine();
  r.relay = relayOf(relay, own);
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.ok) << log.text();
  auto ended = relay->waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "signal: terminated");
  EXPECT_TRUE(log.contains("[cli] recovered: stopped relay client pid " + std::to_string(relay->pid()) +
                           " (" + own + ")"))
      << log.text();
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

// The tunnel went without "wg-quick down" (its daemon died, or wg-quick was killed with the
// engine): wg-quick's nft tables and the rule pair for its mark go; another tunnel's stay.
TEST_F(Recovery, WgQuickLeftoversOfAVanishedTunnelAreRemoved) {
  writeFile(runConf(), kRunConf, 0600);
  writeFile(tmp / "nft-tables",
            "table inet someone_else\ntable ip wg-quick-xturn0\ntable ip6 wg-quick-xturn0\ntable ip "
            "wg-quick-wg0\n");
  writeFile(tmp / "nft-rules",
            "table ip wg-quick-xturn0 {\n\tchain postmangle {\n"
            "\t\tmeta l4proto udp meta mark 0x0000ca6c ct mark set meta mark\n\t}\n}\n");
  writeFile(tmp / "rules",
            "0:\tfrom all lookup local\n"
            "32762:\tfrom all lookup main suppress_prefixlength 0\n"
            "32763:\tnot from all fwmark 0xca6d lookup 51821\n"
            "32764:\tfrom all lookup main suppress_prefixlength 0\n"
            "32765:\tnot from all fwmark 0xca6c lookup 51820\n"
            "32766:\tfrom all lookup main\n");
  Record r = deadEngine();
  r.tunnel = Tunnel{runConf(), trusted.tools.WGQuick};
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.ok) << log.text();
  EXPECT_EQ(calls(),
            "nft delete table ip wg-quick-xturn0 \n"
            "nft delete table ip6 wg-quick-xturn0 \n"
            "ip -4 rule del priority 32765\n"
            "ip -4 rule del priority 32764\n");
  EXPECT_TRUE(log.contains("[cli] recovered: removed wg-quick's nft tables and rules of xturn0"))
      << log.text();
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

TEST_F(Recovery, ScriptRelayClientIsKnownByItsInterpreter) {
  // A relay client that is a script: the kernel shows its interpreter, and the script follows it.
  writeScript(trusted.relayClient, "sleep 30");
  auto relay = start({trusted.relayClient});
  // The same script handed to another interpreter is not what the record says runs.
  auto otherShell = start({"/bin/bash", trusted.relayClient});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& [child, stops] : {std::pair{otherShell, false}, std::pair{relay, true}}) {
    Record r = deadEngine();
    r.relay = relayOf(child, trusted.relayClient);
    ASSERT_TRUE(Save(dataDir(), r));
    LogCapture log;
    EXPECT_EQ(Recover(dataDir(), trusted).ok, stops) << log.text();
    EXPECT_EQ(signalled(child), stops) << log.text();
  }
}

TEST_F(Recovery, ARecordOfALiveEngineIsLeftAlone) {
  auto engine = start({"sleep", "30"});
  auto id = procinfo::identify(engine->pid());
  ASSERT_TRUE(id);
  Record r;
  r.enginePid = engine->pid();
  r.engine = *id;
  r.routes = {"203.0.113.9/32"};
  ASSERT_TRUE(Save(dataDir(), r));
  const std::string before = readFile(Path(dataDir()));
  auto out = Recover(dataDir(), trusted);
  EXPECT_EQ(out.otherEngine, engine->pid());
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(readFile(Path(dataDir())), before);
}

TEST_F(Recovery, AFailedStepKeepsTheRecordForALaterTry) {
  writeFile(tmp / "routes", "203.0.113.9 via 10.0.0.1 dev eth0\n");
  writeScript(tmp / "bin/ip",
              "[ \"$3\" = show ] && { echo '203.0.113.9 via 10.0.0.1 dev eth0'; exit 0; }\n"
              "echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2");
  Record r = deadEngine();
  r.routes = {"203.0.113.9/32"};
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(files::exists(Path(dataDir())));
  EXPECT_TRUE(
      log.contains("[cli] recovery: delete host route 203.0.113.9/32: route delete: exit status 2 — "
                   "RTNETLINK answers: Operation not permitted"));

  // A route that is already gone counts as undone.
  writeScript(tmp / "bin/ip", "exit 0");
  log.clear();
  EXPECT_TRUE(Recover(dataDir(), trusted).ok);
  EXPECT_TRUE(log.contains("[cli] recovered: host route 203.0.113.9/32 is already gone"));
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

TEST_F(Recovery, ADamagedRecordIsKeptAndReported) {
  writeFile(Path(dataDir()), "{\"routes\": [");
  writeFile(runConf(), kRunConf, 0600);
  tunnelIsUp();
  LogCapture log;
  auto out = Recover(dataDir(), trusted);
  EXPECT_TRUE(out.found);
  EXPECT_TRUE(out.damaged);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(readFile(Path(dataDir())), "{\"routes\": [");
  EXPECT_TRUE(log.contains("[cli] recovery: " + Path(dataDir()) + " cannot be read (")) << log.text();
  // The tunnel does not need the record to be found.
  EXPECT_EQ(calls(), "wg-quick down xturn0.conf\n");

  SetAsideDamaged(dataDir());
  EXPECT_FALSE(files::exists(Path(dataDir())));
  EXPECT_EQ(readFile(Path(dataDir()) + ".damaged"), "{\"routes\": [");
}

TEST_F(Recovery, TheRecorderFollowsTheRunAndGoesAtTheEndUnlessAStepIsLeft) {
  Begin(dataDir());
  SetRoutes("10.0.0.1", {"1.1.1.1/32"});
  SetTunnel("/d/run/xturn0.conf", "/usr/bin/wg-quick");
  auto sleeper = start({"sleep", "30"});
  SetTunnelProcess(sleeper->pid());
  auto mid = Load(dataDir());
  ASSERT_TRUE(mid && *mid);
  EXPECT_EQ((*mid)->enginePid, ::getpid());
  EXPECT_EQ((*mid)->routes, std::vector<std::string>{"1.1.1.1/32"});
  ASSERT_TRUE((*mid)->tunnel);
  EXPECT_EQ((*mid)->tunnel->upPid, sleeper->pid());
  EXPECT_NE((*mid)->tunnel->upStartTime, 0u);
  // While this process lives, its own record is that of a running engine.
  EXPECT_EQ(Recover(dataDir(), trusted).otherEngine, 0)
      << "a process never counts as another engine to itself";
  SetRoutes("", {});
  auto late = Load(dataDir());
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->gateway, "10.0.0.1");

  // The tunnel's tear-down failed: the record stays for -cleanup.
  LogCapture log;
  End();
  EXPECT_TRUE(files::exists(Path(dataDir())));
  EXPECT_TRUE(log.contains("keeps what is left for -cleanup"));

  Begin(dataDir());
  SetTunnel("/d/run/xturn0.conf", "/usr/bin/wg-quick");
  ClearTunnel();
  End();
  EXPECT_FALSE(files::exists(Path(dataDir())));

  // Leak protection is on disk the moment it is set (its step runs next), and a protection that
  // could not be removed keeps the record just as a tunnel does.
  Begin(dataDir());
  firewall::Applied applied;
  applied.nftTable = true;
  ASSERT_TRUE(SetProtection(applied));
  auto withProtection = Load(dataDir());
  ASSERT_TRUE(withProtection && *withProtection);
  EXPECT_TRUE((*withProtection)->protection.nftTable);
  log.clear();
  End();
  EXPECT_TRUE(log.contains("keeps what is left for -cleanup"));
  Begin(dataDir());
  ASSERT_TRUE(SetProtection(applied));
  ClearProtection();
  End();
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

// Each write is synchronous: a call that would write what the file holds already writes nothing,
// and neither does the start of a run that has changed nothing yet. A marker in place of the file
// shows whether a call wrote it again.
TEST_F(Recovery, TheRecordIsWrittenOnlyWhenItChanges) {
  Begin(dataDir());
  EXPECT_FALSE(files::exists(Path(dataDir()))) << "nothing to undo yet";
  SetRoutes("10.0.0.1", {"1.1.1.1/32"});
  ASSERT_TRUE(files::exists(Path(dataDir())));
  const std::string marker = "{\"marker\": 1}";
  writeFile(Path(dataDir()), marker);
  SetRoutes("10.0.0.1", {"1.1.1.1/32"});
  SetRoutes("", {"1.1.1.1/32"});  // Clear forgets the gateway; the record keeps it
  ClearTunnel();
  ClearRelay();
  EXPECT_EQ(readFile(Path(dataDir())), marker);

  SetRoutes("10.0.0.1", {"1.0.0.1/32", "1.1.1.1/32"});
  auto changed = Load(dataDir());
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->routes, (std::vector<std::string>{"1.0.0.1/32", "1.1.1.1/32"}));
  EXPECT_EQ((*changed)->gateway, "10.0.0.1");
  SetRoutes("", {});
  End();
  EXPECT_FALSE(files::exists(Path(dataDir())));

  // Such a record is not synced to the disk: a power loss can leave it empty, and then the routes
  // and processes it named are gone too.
  writeFile(Path(dataDir()), "");
  auto empty = Load(dataDir());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(Recovery, OneHolderOfTheDataDirectoryAtATime) {
  {
    auto first = LockDataDir(dataDir());
    ASSERT_TRUE(first) << first.error().message();
    auto second = LockDataDir(dataDir());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another engine is running (pid " + std::to_string(::getpid()) + ")");
  }
  EXPECT_TRUE(LockDataDir(dataDir())) << "released with its holder";

  // A lock file that is a link elsewhere is never written through.
  files::TempDir other;
  ASSERT_TRUE(files::removeIfExists(dataDir() + "/run/lock"));
  writeFile(other / "target", "keep");
  ASSERT_EQ(::symlink((other / "target").c_str(), (dataDir() + "/run/lock").c_str()), 0);
  EXPECT_FALSE(LockDataDir(dataDir()));
  EXPECT_EQ(readFile(other / "target"), "keep");
}

TEST_F(Recovery, CleanupFlagOnAnEmptyDataDirectory) {
  auto run = testing_support::runEngine({"-cleanup", "-data-dir", dataDir()},
                                        {"PATH=" + (tmp / "bin") + ":/usr/bin:/bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[cli] cleanup: nothing left behind in " + dataDir()), std::string::npos) << run.out;
  auto listing = proc::run({.argv = {"/bin/ls", "-A", dataDir() + "/run"}, .out = proc::Output::Pipe});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->output, "lock\n") << "nothing but the lock itself";
  EXPECT_EQ(calls(), "");
}

TEST_F(Recovery, CleanupFlagFailsWhileAnEngineHoldsTheDataDirectory) {
  auto held = LockDataDir(dataDir());
  ASSERT_TRUE(held);
  writeFile(tmp / "routes", "203.0.113.9 via 10.0.0.1 dev eth0\n");
  Record r = deadEngine();
  r.routes = {"203.0.113.9/32"};
  ASSERT_TRUE(Save(dataDir(), r));
  auto run = testing_support::runEngine({"-cleanup", "-data-dir", dataDir()},
                                        {"PATH=" + (tmp / "bin") + ":/usr/bin:/bin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("[cli] error: another engine is running (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(files::exists(Path(dataDir())));
}

// Processes that start and end all the time, for as long as it lives: a reader of /proc finds some
// of them gone between opening a file there and reading it.
class ProcessChurn {
 public:
  ProcessChurn() : thread_([this] { run(); }) {}
  ~ProcessChurn() {
    stop_ = true;
    thread_.join();
  }
  int started() const { return started_; }
  pid_t latest() const { return latest_; }

 private:
  void run() {
    while (!stop_) {
      pid_t pids[16];
      int n = 0;
      for (; n < 16; ++n) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        if (pid < 0) break;
        pids[n] = pid;
        latest_ = pid;
      }
      for (int i = 0; i < n; ++i) ::waitpid(pids[i], nullptr, 0);
      started_ += n;
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<pid_t> latest_{0};
  std::thread thread_;
};

TEST_F(Recovery, CleanupAndChildStopLiveThroughProcessChurn) {
  using namespace std::chrono_literals;
  ProcessChurn churn;
  // The readers themselves, aimed at processes that are ending right now: each one is there, a
  // zombie or gone, never an error.
  for (int seen = 0; churn.started() < 2000; ++seen) {
    (void)procinfo::identify(churn.latest());
    (void)procinfo::groupHasLiveMembers(churn.latest());
  }
  // Stopping a child group reads every process on the machine until the group is empty.
  for (int i = 0; i < 20; ++i) {
    auto child = start({"sh", "-c", "sleep 30 & wait"});
    EXPECT_EQ(child->terminate({.first = SIGTERM, .grace = 5s, .killWait = 2s}), proc::Stopped::OnRequest);
  }
  // -cleanup stops a recorded relay client the same way, in a process of its own.
  const std::string client = freeturn::ClientPath(dataDir());
  ASSERT_TRUE(proc::run({.argv = {"cp", "/bin/sleep", client}}));
  for (int i = 0; i < 5; ++i) {
    auto relay = start({client, "30"});
    Record r = deadEngine();
    r.relay = relayOf(relay, client);
    ASSERT_TRUE(Save(dataDir(), r));
    auto run = testing_support::runEngine({"-cleanup", "-data-dir", dataDir()},
                                          {"PATH=" + (tmp / "bin") + ":/usr/bin:/bin"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto ended = relay->waitFor(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "signal: terminated");
  }
}

}  // namespace
}  // namespace runstate
