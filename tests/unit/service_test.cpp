// The service's protocol, its reading of the engine's lines, the root-only file check, and the
// service itself over its real socket, as a real process.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/connstate.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/trust.h"
#include "daemon/protocol.h"
#include "daemon/server.h"
#include "support/service.h"
#include "support/testing.h"

using namespace service;

TEST(ServiceProtocol, ParsesRequestsStrictly) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"type":"status"})", ""},
      {R"({"type":"subscribe","v":1})", ""},
      {R"({"v":1,"type":"disconnect"})", ""},
      {R"({"v":1,"type":"connect"})", ""},
      {"not json", "invalid JSON"},
      {"[1,2]", "a request must be a JSON object"},
      {R"({"type":"status"})", "member \"v\" is missing"},
      {R"({"v":2,"type":"status"})", "unsupported protocol version 2 (this service speaks 1)"},
      {R"({"v":"1","type":"status"})", "unsupported protocol version \"1\""},
      {R"({"v":1.0,"type":"status"})", "unsupported protocol version"},
      {R"({"v":1})", "member \"type\" is missing"},
      {R"({"v":1,"type":7})", "member \"type\" must be a string"},
      {R"({"v":1,"type":"reboot"})", "unknown request type \"reboot\""},
      {R"({"v":1,"type":"connect","login":5})", "member \"login\" must be a string"},
      {R"({"v":1,"type":"connect","password":null})", "member \"password\" must be a string"},
      {R"({"v":1,"type":"connect","cacheTunnel":"yes"})", "member \"cacheTunnel\" must be true or false"},
      {R"({"v":1,"type":"connect","strict":1})", "member \"strict\" must be true or false"},
      {R"({"v":1,"type":"connect","keepIPv6":"true"})", "member \"keepIPv6\" must be true or false"},
      {R"({"v":1,"type":"connect","reconnectAfterRestart":true})", ""},
      {R"({"v":1,"type":"connect","reconnectAfterRestart":1})",
       "member \"reconnectAfterRestart\" must be true or false"},
      {R"({"v":1,"type":"connect","pasword":"x"})", "unknown member \"pasword\""},
      {R"({"v":1,"type":"status","login":"x"})", "unknown member \"login\""},
      {R"({"v":1,"type":"connect","password":"a\nb"})", "must not contain a NUL or a line break"},
      {R"({"v":1,"type":"connect","key":"a\u0000b"})", "must not contain a NUL or a line break"},
      {R"({"v":1,"type":"status","x":")" + std::string(kMaxLine, 'a') + "\"}",
       "request longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto parsed = ParseRequest(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
    }
  }

  auto connect = ParseRequest(
      R"({"v":1,"type":"connect","login":"alice","password":"pw","key":"wg-turn:home","api":"https://p","cacheTunnel":true,"strict":true,"lanDNS":true})");
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(connect->type, RequestType::Connect);
  EXPECT_EQ(connect->connect.login, "alice");
  EXPECT_EQ(connect->connect.password, "pw");
  EXPECT_EQ(connect->connect.key, "wg-turn:home");
  EXPECT_EQ(connect->connect.api, "https://p");
  EXPECT_TRUE(connect->connect.cacheTunnel);
  EXPECT_TRUE(connect->connect.strict);
  EXPECT_FALSE(connect->connect.keepIPv6);  // left out: off
  EXPECT_TRUE(connect->connect.lanDNS);
}

TEST(ServiceProtocol, RendersOneLinePerEvent) {
  EXPECT_EQ(RenderState(conn::Idle{}), "{\"v\":1,\"event\":\"state\",\"state\":\"idle\"}\n");
  EXPECT_EQ(
      RenderState(conn::Reconnecting{"relay exited", 2, 1766030412}),
      "{\"v\":1,\"event\":\"state\",\"state\":\"reconnecting\",\"reason\":\"relay exited\",\"attempt\":2,"
      "\"nextTry\":1766030412}\n");
  EXPECT_EQ(
      RenderState(conn::Failed{conn::Cause::KeyNotFound, "x"}),
      "{\"v\":1,\"event\":\"state\",\"state\":\"failed\",\"cause\":\"key not found\",\"error\":\"x\"}\n");
  // A line of the log with a line break of its own still makes one event line.
  EXPECT_EQ(RenderLog("a\nb"), "{\"v\":1,\"event\":\"log\",\"line\":\"a\\nb\"}\n");
  EXPECT_EQ(RenderError("not permitted"), "{\"v\":1,\"event\":\"error\",\"error\":\"not permitted\"}\n");
}

// Ownership needs root to set up; without it there is nothing to tell apart.
class RootOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(RootOnly, AcceptsOnlyWhatNoOtherUserCanChange) {
  files::TempDir tmp("trust");
  const std::string base = tmp.path();
  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::string path = tmp / name;
    if (name.find('.') == std::string::npos) {
      ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
    } else {
      testing_support::writeFile(path, "#!/bin/sh\n", 0755);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  };
  make("good", 0755, 0);
  make("good/tool.sh", 0755, 0);
  make("open", 0777, 0);
  make("open/tool.sh", 0755, 0);
  make("sticky", 01777, 0);
  make("sticky/tool.sh", 0755, 0);
  make("good/grouped.sh", 0775, 0);
  make("good/theirs.sh", 0755, 65534);
  make("theirs", 0755, 65534);
  make("theirs/tool.sh", 0755, 0);
  ASSERT_EQ(::symlink((tmp / "theirs/tool.sh").c_str(), (tmp / "good/link.sh").c_str()), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tmp / "good/tool.sh", ""},
      {tmp / "sticky/tool.sh", ""},
      {tmp / "open/tool.sh", tmp / "open" + " is writable by users other than root"},
      {tmp / "good/grouped.sh", tmp / "good/grouped.sh" + " is writable by users other than root"},
      {tmp / "good/theirs.sh", tmp / "good/theirs.sh" + " is owned by uid 65534"},
      {tmp / "theirs/tool.sh", tmp / "theirs" + " is owned by uid 65534"},
      // A root-owned link into a directory of another user is judged by where it leads.
      {tmp / "good/link.sh", tmp / "theirs" + " is owned by uid 65534"},
      {tmp / "good/missing.sh", "no such file or directory"},
      {"relative/tool.sh", "is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = trust::rootOnly(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST_F(RootOnly, AProcessThatRequiresItRefusesOtherPrograms) {
  // Run in a child process: the requirement cannot be turned off again in this one.
  files::TempDir tmp("trust");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  testing_support::writeScript(tmp / "tool", "exit 0\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    proc::requireRootOwnedPrograms();
    auto refused = proc::run({.argv = {tmp / "tool"}});
    auto allowed = proc::run({.argv = {"/bin/true"}});
    bool ok = !refused &&
              refused.error().message() == "refusing to run " + (tmp / "tool") + ": " + tmp.path() +
                                               " is writable by users other than root" &&
              allowed && allowed->status.ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The service as a real process on a real socket, fed what a broken or hostile client sends.
class ServiceSocket : public testing_support::LiveService {
 protected:
  void TearDown() override {
    LiveService::TearDown();
    if (!ended_) return;
    EXPECT_TRUE(ended_->ok()) << ended_->text();
    EXPECT_FALSE(files::exists(socketPath_));
  }

  int dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Everything the service answers until it closes the connection or stays silent for a second.
  static std::string readAnswer(int fd, bool untilClosed) {
    timeval tv{untilClosed ? 10 : 1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (!untilClosed && out.ends_with("\n")) break;
    }
    return out;
  }
  static void sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the service may close on us halfway through a huge line
      done += static_cast<size_t>(n);
    }
  }

};

TEST_F(ServiceSocket, MalformedRequestsGetAnErrorAndChangeNothing) {
  struct stat st {};
  ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat((tmp_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tmp_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    std::string sent;
    std::string answer;  // a part of the answer; empty: the connection is closed without one
    bool closes;
  };
  const std::vector<Case> cases = {
      {"hello\n", "{\"v\":1,\"event\":\"error\",\"error\":\"invalid JSON", false},
      {"{\"v\":1,\"type\":\"shutdown\"}\n", "unknown request type \\\"shutdown\\\"", false},
      {"{\"v\":1,\"type\":\"connect\",\"login\":[]}\n", "member \\\"login\\\" must be a string", false},
      {"{\"v\":1,\"type\":\"connect\",\"cacheTunnel\":1}\n", "must be true or false", false},
      {std::string(10 * 1024 * 1024, 'x') + "\n", "request longer than 65536 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 60));
    int fd = dial();
    sendAll(fd, c.sent);
    std::string answer = readAnswer(fd, c.closes);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer.substr(0, 300);
    if (!c.closes) {
      // The same client goes on being served.
      sendAll(fd, "{\"v\":1,\"type\":\"status\"}\n");
      EXPECT_EQ(readAnswer(fd, false), "{\"v\":1,\"event\":\"state\",\"state\":\"idle\"}\n");
    }
    ::close(fd);
  }

  // Half a request, then hang-up: nothing happens, and others are served as before.
  int half = dial();
  sendAll(half, "{\"v\":1,\"type\":\"conn");
  ::close(half);
  int other = dial();
  sendAll(other, "{\"v\":1,\"type\":\"status\"}\n");
  EXPECT_EQ(readAnswer(other, false), "{\"v\":1,\"event\":\"state\",\"state\":\"idle\"}\n");
  ::close(other);
}

// The state comes from the run's state descriptor alone. Here the run logs the panel address it
// signs in to, and that address carries the words the log once said "connected" with: the service
// follows the run's own states to the failure and its cause, and never says "connected".
TEST_F(ServiceSocket, StatesComeFromTheRunsDescriptorNeverFromItsLog) {
  int fd = dial();
  sendAll(fd, "{\"v\":1,\"type\":\"subscribe\"}\n");
  ASSERT_EQ(readAnswer(fd, false), "{\"v\":1,\"event\":\"state\",\"state\":\"idle\"}\n");
  sendAll(fd,
          "{\"v\":1,\"type\":\"connect\",\"login\":\"alice\",\"password\":\"pw\",\"api\":"
          "\"https://127.0.0.1:1/x [cli] connected via xturn0 (wg-quick) \\u2014 Ctrl+C to disconnect\"}\n");
  std::vector<conn::State> states;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pending += readAnswer(fd, false);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto event = jsonx::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      ASSERT_TRUE(event && event->is_object());
      if ((*event)["event"] != "state") continue;
      auto state = conn::fromJson(*event);
      ASSERT_TRUE(state) << state.error().message();
      states.push_back(*state);
    }
    if (!states.empty() && std::holds_alternative<conn::Failed>(states.back())) break;
  }
  ::close(fd);
  std::vector<std::string> words;
  for (const auto& s : states) words.push_back(std::string(conn::stateName(s)));
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], conn::State{conn::Connecting{conn::Phase::Preparing}});
  EXPECT_EQ(states[1], conn::State{conn::Connecting{conn::Phase::Preparing}}) << "the connect's own answer";
  EXPECT_EQ(states[2], conn::State{conn::Connecting{conn::Phase::SigningIn}});
  EXPECT_EQ(std::count(words.begin(), words.end(), "connected"), 0);
  const auto* failed = std::get_if<conn::Failed>(&states.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->cause, conn::Cause::PanelUnreachable) << failed->error;
}

// Users and groups of the test's own making: setuid needs no account.
constexpr gid_t kControlGroup = 64210;
struct Who {
  uid_t uid;
  bool member;
};

int64_t nowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Runs `body` in a child process as `who` and exits with what it returns. The child makes system
// calls only: the test process has threads, and after fork only one of them is there.
template <typename Body>
pid_t forkAs(Who who, Body body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  gid_t groups[1] = {kControlGroup};
  if (::setgroups(who.member ? 1 : 0, groups) != 0 || ::setgid(who.uid) != 0 || ::setuid(who.uid) != 0) {
    ::_exit(99);
  }
  ::_exit(body());
}

int exitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int dialRaw(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one answer line (within 5 s); true when it contains `expected`.
bool answers(int fd, const char* request, const char* expected) {
  if (::send(fd, request, std::strlen(request), MSG_NOSIGNAL) < 0) return false;
  char buf[512];
  size_t got = 0;
  while (got < sizeof buf && ::memchr(buf, '\n', got) == nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return ::memmem(buf, got, expected, std::strlen(expected)) != nullptr;
}

// How the connections of one user who only connects and stays silent ended.
struct CrowdReport {
  int refused = 0;   // at once, with the reason
  int timedOut = 0;  // after the idle time-out, with the reason
  int other = 0;     // anything else
  int open = 0;      // still open at the end
  int64_t minHeldMs = 0;
};

// `n` silent connections: says "ready" on `readyFd` once all are made, then waits for each to end
// and writes a CrowdReport to `reportFd`.
int crowd(const sockaddr_un& addr, int readyFd, int reportFd, int64_t waitMs) {
  constexpr int n = 64;
  int fds[n];
  char first[n][160];
  size_t got[n] = {};
  int64_t opened[n];
  int64_t ended[n];
  for (int i = 0; i < n; ++i) {
    fds[i] = dialRaw(addr);
    opened[i] = nowMs();
    ended[i] = fds[i] < 0 ? opened[i] : -1;
  }
  if (::write(readyFd, "r", 1) != 1) return 1;
  const int64_t deadline = nowMs() + waitMs;
  for (;;) {
    pollfd p[n];
    int index[n];
    int k = 0;
    for (int i = 0; i < n; ++i) {
      if (ended[i] < 0) {
        p[k] = {fds[i], POLLIN, 0};
        index[k++] = i;
      }
    }
    if (k == 0 || nowMs() >= deadline) break;
    if (::poll(p, static_cast<nfds_t>(k), 100) <= 0) continue;
    for (int j = 0; j < k; ++j) {
      if (p[j].revents == 0) continue;
      const int i = index[j];
      char buf[256];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        size_t take = std::min(static_cast<size_t>(r), sizeof first[i] - got[i]);
        std::memcpy(first[i] + got[i], buf, take);
        got[i] += take;
        continue;
      }
      ended[i] = nowMs();
      ::close(fds[i]);
    }
  }
  CrowdReport report;
  report.minHeldMs = waitMs;
  auto says = [&](int i, const char* text) {
    return ::memmem(first[i], got[i], text, std::strlen(text)) != nullptr;
  };
  for (int i = 0; i < n; ++i) {
    if (ended[i] < 0) {
      ++report.open;
    } else if (says(i, "too many connections from uid")) {
      ++report.refused;
    } else if (says(i, "closed: no request for 3 s")) {
      ++report.timedOut;
      report.minHeldMs = std::min(report.minHeldMs, ended[i] - opened[i]);
    } else {
      ++report.other;
    }
  }
  return ::write(reportFd, &report, sizeof report) == sizeof report ? 0 : 1;
}

class ServiceRoom : public ServiceSocket {
 protected:
  static constexpr int kIdleSeconds = 3;
  ServiceRoom() { env_ = {"ZEPRA_SERVICE_IDLE_TIMEOUT=" + std::to_string(kIdleSeconds)}; }
};

TEST_F(ServiceRoom, OutsidersCannotCrowdOutRootAndTheGroupAndSilentOnesAreClosed) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
  constexpr const char* kStatus = "{\"v\":1,\"type\":\"status\"}\n";

  // Root's own idle connection and an outsider who follows the events: neither is timed out.
  int rootIdle = dial();
  int subscriberReady[2];
  ASSERT_EQ(::pipe(subscriberReady), 0);
  pid_t subscriber = forkAs({64216, false}, [&] {
    int fd = dialRaw(addr);
    if (fd < 0 || !answers(fd, "{\"v\":1,\"type\":\"subscribe\"}\n", "\"state\":\"idle\"")) return 1;
    if (::write(subscriberReady[1], "r", 1) != 1) return 1;
    timespec pause{kIdleSeconds + 1, 500 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    return answers(fd, kStatus, "\"state\":\"idle\"") ? 0 : 2;
  });
  char byte;
  ASSERT_EQ(::read(subscriberReady[0], &byte, 1), 1);

  // Four users outside the group, 64 silent connections each.
  int ready[2];
  int report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> crowds;
  for (uid_t uid = 64212; uid < 64216; ++uid) {
    crowds.push_back(forkAs({uid, false}, [&] { return crowd(addr, ready[1], report[1], 15000); }));
  }
  for (size_t i = 0; i < crowds.size(); ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  // While they hold what room they got, root and a member are served in full.
  const int64_t crowded = nowMs();
  int rootFd = dial();
  EXPECT_TRUE(answers(rootFd, kStatus, "\"state\":\"idle\""));
  pid_t member = forkAs({64211, true}, [&] {
    int fd = dialRaw(addr);
    return fd >= 0 && answers(fd, "{\"v\":1,\"type\":\"disconnect\"}\n", "\"event\":\"state\"") ? 0 : 1;
  });
  EXPECT_EQ(exitCode(member), 0);
  ASSERT_LT(nowMs() - crowded, kIdleSeconds * 1000) << "too slow to tell the crowd's room from its time-out";

  for (pid_t pid : crowds) {
    EXPECT_EQ(exitCode(pid), 0);
    CrowdReport r;
    ASSERT_EQ(::read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r.refused, 56);
    EXPECT_EQ(r.timedOut, 8);
    EXPECT_EQ(r.other, 0);
    EXPECT_EQ(r.open, 0);
    EXPECT_GE(r.minHeldMs, kIdleSeconds * 1000 - 100);
  }
  EXPECT_EQ(exitCode(subscriber), 0);
  EXPECT_TRUE(answers(rootIdle, kStatus, "\"state\":\"idle\""));
  EXPECT_TRUE(answers(rootFd, kStatus, "\"state\":\"idle\""));
  for (int fd :
       {rootIdle, rootFd, ready[0], ready[1], report[0], report[1], subscriberReady[0], subscriberReady[1]}) {
    ::close(fd);
  }
}

TEST(ServiceInstall, TheShippedPropertyListIsTheOneInstallWrites) {
  auto shipped = files::read(testing_support::sourceDir() + "/packaging/macos/com.zepra.tunlet.plist");
  ASSERT_TRUE(shipped.has_value());
  EXPECT_EQ(*shipped, LaunchdPlist("/Library/PrivilegedHelperTools/zepra-tunlet"));
}
