// The crash record and the recovery that undoes what a dead engine left behind.
#include "runstate/runstate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "support/testing.h"

namespace runstate {
namespace {

using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeScript;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files::mkdirAll(tmp / "bin", 0755));
    ASSERT_TRUE(files::mkdirAll(tmp / "data", 0755));
    // Fake route tools and wg-quick that write down how they were called.
    const std::string logCall = "echo \"$(basename \"$0\") $*\" >> " + (tmp / "calls") + "\n";
    writeScript(tmp / "bin/ip", logCall);
    writeScript(tmp / "bin/route", logCall);
    writeScript(tmp / "bin/wg-quick", logCall);
    env.set("PATH", (tmp / "bin") + ":/usr/bin:/bin");
  }
  void TearDown() override {
    for (auto& c : children) {
      c->signalGroup(SIGKILL);
      c->wait();
    }
  }
  std::shared_ptr<proc::Child> startSleeper(const std::string& program) {
    auto child = proc::spawn({.argv = {program, "30"}, .newProcessGroup = true});
    EXPECT_TRUE(child);
    children.push_back(*child);
    return *child;
  }
  std::string calls() const { return readFile(tmp / "calls"); }
  std::string dataDir() const { return tmp / "data"; }

  files::TempDir tmp{"runstate"};
  ScopedEnv env;
  std::vector<std::shared_ptr<proc::Child>> children;
};

TEST_F(Recovery, RecordRoundTripsAndDamageReadsAsNone) {
  Record r;
  r.enginePid = 4242;
  r.engine = {"/usr/bin/zepra-tunlet", 77};
  r.gateway = "192.168.1.1";
  r.routes = {"203.0.113.9/32", "1.1.1.1/32"};
  r.relay = Relay{4243, "/data/bin/client", 78};
  r.tunnel = Tunnel{"/data/run/xturn0.conf", "/usr/bin/wg-quick"};
  ASSERT_TRUE(Save(dataDir(), r));
  EXPECT_EQ(testing_support::fileMode(Path(dataDir())), 0600);
  auto back = Load(dataDir());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->enginePid, 4242);
  EXPECT_EQ(back->engine, r.engine);
  EXPECT_EQ(back->routes, r.routes);
  ASSERT_TRUE(back->relay);
  EXPECT_EQ(back->relay->path, "/data/bin/client");
  EXPECT_EQ(back->relay->startTime, 78u);
  ASSERT_TRUE(back->tunnel);
  EXPECT_EQ(back->tunnel->conf, "/data/run/xturn0.conf");

  for (const char* damaged : {"{", "[]", "{\"routes\": 5}", "{\"relay\": {\"pid\": \"x\"}}"}) {
    testing_support::writeFile(Path(dataDir()), damaged);
    EXPECT_FALSE(Load(dataDir())) << damaged;
  }
}

TEST_F(Recovery, UndoesTunnelRelayAndRoutesInThatOrder) {
  auto relay = startSleeper("sleep");
  auto id = procinfo::identify(relay->pid());
  ASSERT_TRUE(id);
  Record r;
  r.enginePid = 999999;  // no such process
  r.routes = {"203.0.113.9/32", "1.1.1.1/32"};
  r.relay = Relay{relay->pid(), id->executable, id->startTime};
  r.tunnel = Tunnel{"/data/run/xturn0.conf", tmp / "bin/wg-quick"};
  ASSERT_TRUE(Save(dataDir(), r));

  LogCapture log;
  auto out = Recover(dataDir());
  EXPECT_TRUE(out.found);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.otherEngine, 0);
  EXPECT_EQ(relay->waitFor(std::chrono::seconds(5))->text(), "signal: terminated");
  EXPECT_EQ(calls(), "wg-quick down /data/run/xturn0.conf\n"
                     "ip -4 route del 203.0.113.9/32\n"
                     "ip -4 route del 1.1.1.1/32\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[cli] recovered: wg-quick down /data/run/xturn0.conf",
                             "[cli] recovered: stopped relay client pid " + std::to_string(relay->pid()) + " (" +
                                 id->executable + ")",
                             "[cli] recovered: deleted host route 203.0.113.9/32",
                             "[cli] recovered: deleted host route 1.1.1.1/32",
                         }));
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

TEST_F(Recovery, APidNowRunningAnotherProgramIsNeverSignalled) {
  auto other = startSleeper("sleep");
  auto id = procinfo::identify(other->pid());
  ASSERT_TRUE(id);
  // Same pid, but another program; and the same program with another start time.
  for (const Relay& recorded : {Relay{other->pid(), tmp / "data/bin/client-linux-amd64", id->startTime},
                                Relay{other->pid(), id->executable, id->startTime + 1}}) {
    Record r;
    r.enginePid = 999999;
    r.relay = recorded;
    ASSERT_TRUE(Save(dataDir(), r));
    LogCapture log;
    EXPECT_TRUE(Recover(dataDir()).ok);
    EXPECT_TRUE(log.contains("[cli] recovered: relay client pid " + std::to_string(other->pid()) + " is already gone"));
    EXPECT_FALSE(other->waitFor(std::chrono::milliseconds(300))) << "the other program was signalled";
  }
}

TEST_F(Recovery, ARecordOfALiveEngineIsLeftAlone) {
  auto engine = startSleeper("sleep");
  auto id = procinfo::identify(engine->pid());
  ASSERT_TRUE(id);
  Record r;
  r.enginePid = engine->pid();
  r.engine = *id;
  r.routes = {"203.0.113.9/32"};
  ASSERT_TRUE(Save(dataDir(), r));
  const std::string before = readFile(Path(dataDir()));
  auto out = Recover(dataDir());
  EXPECT_EQ(out.otherEngine, engine->pid());
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(readFile(Path(dataDir())), before);
}

TEST_F(Recovery, AFailedStepKeepsTheRecordForALaterTry) {
  writeScript(tmp / "bin/ip", "echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2");
  Record r;
  r.enginePid = 999999;
  r.routes = {"203.0.113.9/32"};
  ASSERT_TRUE(Save(dataDir(), r));
  LogCapture log;
  auto out = Recover(dataDir());
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(files::exists(Path(dataDir())));
  EXPECT_TRUE(log.contains("[cli] recovery: delete host route 203.0.113.9/32: route delete: exit status 2 — "
                           "RTNETLINK answers: Operation not permitted"));

  // A route that is already gone counts as deleted.
  writeScript(tmp / "bin/ip", "echo 'RTNETLINK answers: No such process' >&2; exit 2");
  EXPECT_TRUE(Recover(dataDir()).ok);
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

TEST_F(Recovery, TheRecorderFollowsTheRunAndGoesAtTheEnd) {
  Begin(dataDir());
  SetRoutes("10.0.0.1", {"1.1.1.1/32"});
  SetTunnel("/d/run/xturn0.conf", "/usr/bin/wg-quick");
  auto mid = Load(dataDir());
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->enginePid, ::getpid());
  EXPECT_EQ(mid->routes, std::vector<std::string>{"1.1.1.1/32"});
  EXPECT_TRUE(mid->tunnel);
  // While this process lives, its own record is that of a running engine.
  EXPECT_EQ(Recover(dataDir()).otherEngine, 0) << "a process never counts as another engine to itself";
  ClearTunnel();
  SetRoutes("", {});
  auto late = Load(dataDir());
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->tunnel);
  EXPECT_EQ(late->gateway, "10.0.0.1");
  End();
  EXPECT_FALSE(files::exists(Path(dataDir())));
}

TEST_F(Recovery, CleanupFlagOnAnEmptyDataDirectory) {
  auto run = testing_support::runEngine({"-cleanup", "-data-dir", dataDir()}, {"PATH=" + (tmp / "bin")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto listing = proc::run({.argv = {"/bin/ls", "-A", dataDir()}, .out = proc::Output::Pipe});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->output, "");
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace runstate
