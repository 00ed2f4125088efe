// The service from a terminal: how states read, what a user is told when no service answers, and
// -status and -disconnect against the real service on its real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/fdio.h"
#include "base/files.h"
#include "base/process.h"
#include "daemon/client.h"
#include "keycache/keycache.h"
#include "support/service.h"
#include "support/testing.h"

using namespace service;
using testing_support::runEngine;

namespace {

// Tests the client at three levels: the formatters are called directly on event lines, RunClient
// is called inside the test against a socket that stays silent, and runEngine runs the engine with
// real arguments against dead paths or a live service. The plain tests make their own sockets in a
// temporary directory, while the ServiceCliLive tests use the fixture's socketPath_ and tmp_.
// Output is compared whole, down to the last newline, so a change of wording in the client has to
// be made here too.
const std::string kNoService = "; start it with: sudo systemctl start zepra-tunlet\n";

// A socket that takes connections and never says a word, or (closed) one that nobody listens on.
int listenOn(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path and still ends it with a null byte, so the
  // temporary directory's path has to stay short for the client and this socket to mean the same
  // file.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept: the kernel completes a connect as long as the queue has room, so a
  // client gets its connection and then waits for an answer. Unaccepted connections stay queued
  // until the descriptor is closed, which the caller has to do.
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// What RunClient printed on each stream.
struct Printed {
  // What RunClient returned; the tests hold it to the same value, 1, as the exit status of an
  // engine that fails.
  int status;
  std::string out;
  std::string err;
};

// Calls RunClient in this process instead of through runEngine, because answerWait is set here as
// a field of ClientOptions. The two temporary files stand in for stdout and stderr, and they
// vanish when they are closed.
Printed runClient(const ClientOptions& options) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // RunClient has finished writing before either file is read; the two empty strings are filled by
  // the loop below.
  Printed printed{RunClient(options, out, err), "", ""};
  // Each pair ties a file to the address of the string it fills, so the loop writes straight into
  // printed.
  for (auto [file, text] : {std::pair{out, &printed.out}, std::pair{err, &printed.err}}) {
    // The position is at the end after the writes, and C requires a repositioning between writing
    // and reading on one stream.
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
    std::fclose(file);
  }
  return printed;
}

}  // namespace

TEST(ServiceCli, StatesReadAsTextAndAsTheStateObject) {
  // One event line as the service sends it, with both renderings. The text carries its own
  // newlines, while the object is written without its final one, which the loop adds.
  struct Case {
    std::string event;
    std::string text;
    std::string object;
  };
  // The byte counts use steps of 1024: 5120 / 1024 gives 5.0 KiB, and 3221225472 is 3 * 1024^3, so
  // 3.0 GiB. A connected state without handshakeAge reads "none yet", one without a relay has no
  // relay line, and an empty phase drops the colon. A line that is not JSON comes through both
  // functions unchanged.
  const std::vector<Case> cases = {
      {R"({"v":1,"event":"state","state":"idle"})", "Disconnected\n", R"({"state":"idle"})"},
      {R"({"v":1,"event":"state","state":"connecting","phase":"signing in"})", "Connecting: signing in\n",
       R"({"state":"connecting","phase":"signing in"})"},
      {R"({"v":1,"event":"state","state":"connecting","phase":""})", "Connecting\n",
       R"({"state":"connecting","phase":""})"},
      {R"({"v":1,"event":"state","state":"reconnecting","reason":"relay exited","attempt":2})",
       "Reconnecting (attempt 2): relay exited\n",
       R"({"state":"reconnecting","reason":"relay exited","attempt":2})"},
      {R"({"v":1,"event":"state","state":"waiting for network","reason":"no default route"})",
       "Waiting for network: no default route\n",
       R"({"state":"waiting for network","reason":"no default route"})"},
      {R"({"v":1,"event":"state","state":"failed","error":"sign-in: wrong password"})",
       "Failed: sign-in: wrong password\n", R"({"state":"failed","error":"sign-in: wrong password"})"},
      {R"({"v":1,"event":"state","state":"failed","cause":"key not found","error":"key \"x\" not found"})",
       "Failed: key \"x\" not found\n  cause: key not found\n",
       R"({"state":"failed","cause":"key not found","error":"key \"x\" not found"})"},
      // The details of a connection, in words; ages counted to the time of asking.
      {R"({"v":1,"event":"state","state":"connected","since":1766030400,"tunnel":"xturn0","relay":{"link":2,"links":3,"transport":"udp"},"handshakeAge":12,"rx":5120,"tx":3221225472})",
       "Connected via xturn0\n  since: 2025-12-18 04:00:00 UTC (5 min 0 s)\n  relay: call link 2 of 3 over "
       "udp\n"
       "  last handshake: 12 s ago\n  received: 5.0 KiB, sent: 3.0 GiB\n",
       R"({"state":"connected","since":1766030400,"tunnel":"xturn0","relay":{"link":2,"links":3,"transport":"udp"},"handshakeAge":12,"rx":5120,"tx":3221225472})"},
      {R"({"v":1,"event":"state","state":"connected","since":1766030400,"tunnel":"","rx":0,"tx":0})",
       "Connected (WireGuard left to you)\n  since: 2025-12-18 04:00:00 UTC (5 min 0 s)\n  last handshake: "
       "none yet\n"
       "  received: 0 B, sent: 0 B\n",
       R"({"state":"connected","since":1766030400,"tunnel":"","rx":0,"tx":0})"},
      {R"({"v":1,"event":"state","state":"reconnecting","reason":"handshake lost","attempt":3,"nextTry":1766030712})",
       "Reconnecting (attempt 3): handshake lost\n  next try: in 12 s\n",
       R"({"state":"reconnecting","reason":"handshake lost","attempt":3,"nextTry":1766030712})"},
      // A state of a form this build cannot read: its members by name, in the order they came.
      {R"({"v":1,"event":"state","state":"connected","since":"2026-01-02T03:04:05Z","bytesIn":4096,"viaRelay":true})",
       "Connected\n  since: 2026-01-02T03:04:05Z\n  bytes in: 4096\n  via relay: yes\n",
       R"({"state":"connected","since":"2026-01-02T03:04:05Z","bytesIn":4096,"viaRelay":true})"},
      {R"({"v":1,"event":"state","state":"rebooting"})", "rebooting\n", R"({"state":"rebooting"})"},
      {"not json", "not json\n", "not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // The time of asking is passed in, which keeps ages fixed: 1766030700 - 1766030400 is 300 s,
    // shown as "5 min 0 s", and a nextTry of 1766030712 is 12 s ahead.
    EXPECT_EQ(DescribeState(c.event, 1766030700), c.text);
    // The object is the event without "v" and "event", its other members in the order they came.
    EXPECT_EQ(StateObject(c.event), c.object + "\n");
  }
}

TEST(ServiceCli, NoServiceSaysHowToStartIt) {
  files::TempDir tmp("service-cli");
  // A socket file that nobody listens on any more: what a crashed service leaves behind.
  ::close(listenOn(tmp / "stale.sock"));
  // Three ways to find no listener: no file, a socket file whose owner is gone (connect is
  // refused), and a missing directory. All must give the same message, and nothing on stdout.
  for (const std::string& path : {tmp / "missing.sock", tmp / "stale.sock", tmp / "nodir/control.sock"}) {
    for (const auto& command : {"-status", "-disconnect", "-connect"}) {
      SCOPED_TRACE(path + " " + command);
      auto run = runEngine({command, "-control", path});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "zepra-tunlet: no service is listening on " + path + kNoService);
      EXPECT_EQ(run.out, "");
    }
  }
}

// The connection succeeds but no byte comes back, so only the client's own time limit can end the
// wait.
TEST(ServiceCli, AServiceThatNeverAnswersIsGivenUpOn) {
  files::TempDir tmp("service-cli");
  int fd = listenOn(tmp / "silent.sock");
  for (Command command : {Command::Status, Command::Disconnect}) {
    // A short wait keeps the test quick, and the message has to quote this very number.
    auto printed = runClient({.command = command,
                              .socketPath = tmp / "silent.sock",
                              .answerWait = std::chrono::milliseconds(300)});
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.err,
              "zepra-tunlet: the service on " + (tmp / "silent.sock") + " did not answer within 300 ms\n");
  }
  ::close(fd);
}

// The real service, as root, which may do everything: its answers as the user reads them.
class ServiceCliLive : public testing_support::LiveService {};

// With no connection, disconnecting is no error: it exits with 0 and reports the idle state just
// as -status does. The last case shows that two dashes work like one.
TEST_F(ServiceCliLive, StatusAndDisconnectWhenNothingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-status"}, "Disconnected\n"},
      {{"-status", "-json"}, "{\"state\":\"idle\"}\n"},
      {{"-disconnect"}, "Disconnected\n"},
      {{"--disconnect", "--json"}, "{\"state\":\"idle\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    // The fixture's socket path is added to a copy, since the cases are const.
    args.insert(args.end(), {"-control", socketPath_});
    auto run = runEngine(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

// One request line from a client of another user (setpriv needs no account for the numbers):
// the service's one answer line.
std::string askAs(const std::string& socketPath, const std::vector<std::string>& who,
                  const std::string& request) {
  std::vector<std::string> argv = {"setpriv"};
  argv.insert(argv.end(), who.begin(), who.end());
  // The "--" ends setpriv's own options. With -c, Python puts the next argument, the socket path,
  // in sys.argv[1]. The script reads stdin to its end before it sends, and readline gives an empty
  // result if the service closes without answering.
  argv.insert(argv.end(),
              {"--inh-caps=-all", "--", "/usr/bin/python3", "-c",
               "import socket,sys\n"
               "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f=s.makefile('rwb')\n"
               "f.write(sys.stdin.buffer.read()); f.flush(); sys.stdout.buffer.write(f.readline())\n",
               socketPath});
  auto run = proc::run({.argv = argv, .out = proc::Output::Pipe}, request + "\n");
  EXPECT_TRUE(run.has_value()) << run.error().message();
  return run ? run->output : "";
}

TEST_F(ServiceCliLive, KeysComeFromTheCacheForThoseWhoMayConnect) {
  // The test writes the cache here behind the running service's back. The first answer is empty
  // and the later ones are full, so the service has to notice a cache written after it started.
  const std::string dataDir = tmp_ / "data";
  const std::string noKeys = "{\"v\":1,\"event\":\"keys\",\"login\":\"\",\"keys\":[]}\n";
  const std::string request = "{\"v\":1,\"type\":\"keys\"}";
  const std::vector<std::string> root = {"--reuid=0", "--regid=0", "--clear-groups"};
  // Group 64210 is only a supplementary group here; user and primary group are 64211. The outsider
  // has no supplementary groups, so membership is what separates the two answers. Root gets the
  // keys without it.
  const std::vector<std::string> member = {"--reuid=64211", "--regid=64211", "--groups=64210"};
  const std::vector<std::string> outsider = {"--reuid=64212", "--regid=64212", "--clear-groups"};
  // Nothing signed in yet: an empty list, not an error.
  EXPECT_EQ(askAs(socketPath_, member, request), noKeys);

  // The second key leaves its service fields unset and the first leaves Frozen unset; the answer
  // must still contain them, as empty strings and false.
  ASSERT_TRUE(keycache::SaveKeys(dataDir, "alice",
                                 {{.ID = 7,
                                   .Name = "wg-turn:home",
                                   .VPNName = "Home",
                                   .ServiceName = "wg-turn",
                                   .ServiceType = "wireguard-turn"},
                                  {.ID = 8, .Name = "wg-turn:old", .VPNName = "Old", .Frozen = true}}));
  const std::string keys =
      "{\"v\":1,\"event\":\"keys\",\"login\":\"alice\",\"keys\":["
      "{\"id\":7,\"name\":\"wg-turn:home\",\"vpn_name\":\"Home\",\"service_name\":\"wg-turn\","
      "\"service_type\":\"wireguard-turn\",\"frozen\":false},"
      "{\"id\":8,\"name\":\"wg-turn:old\",\"vpn_name\":\"Old\",\"service_name\":\"\",\"service_type\":\"\","
      "\"frozen\":true}]}\n";
  EXPECT_EQ(askAs(socketPath_, root, request), keys);
  EXPECT_EQ(askAs(socketPath_, member, request), keys);
  EXPECT_EQ(askAs(socketPath_, outsider, request),
            "{\"v\":1,\"event\":\"error\",\"error\":\"not permitted\"}\n");

  // The engine's own flag, for a panel that runs it as its child, says the same.
  auto listed = runEngine({"-list-keys", "-data-dir", dataDir});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The flag prints the same object without "v" and "event". Dropping its opening brace and
  // putting the event's start in front gives the service's line, newline included.
  EXPECT_EQ("{\"v\":1,\"event\":\"keys\"," + listed.out.substr(1), keys);
  // The cache belongs to alice, so asking for bob gives an empty login and no keys, the same as
  // with no cache.
  EXPECT_EQ(runEngine({"-list-keys", "-data-dir", dataDir, "-login", "bob"}).out,
            "{\"login\":\"\",\"keys\":[]}\n");
  EXPECT_EQ(runEngine({"-list-keys", "-data-dir", tmp_ / "nowhere"}).out, "{\"login\":\"\",\"keys\":[]}\n");
  EXPECT_FALSE(files::exists(tmp_ / "nowhere")) << "listing creates nothing";
}
