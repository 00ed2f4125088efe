#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cancel.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "freeturn/proxy.h"
#include "support/testing.h"

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeScript;

namespace {

const std::string kLink = "https://vk.invalid/call/join/test-link";

std::string standin() {
  return testing_support::sourceDir() + "/tools/relay-standin/relay-standin";
}

// A UDP socket bound to a free loopback port; close() lets the port go again.
class UdpSocket {
 public:
  // Binding to port 0 makes the kernel pick a free port, so tests need no fixed numbers.
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // getsockname() overwrites sa with the bound address, which is how the port chosen by the
    // kernel gets into port_.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close() harmless. Without it the destructor could
    // close an unrelated descriptor that had been given the same number.
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The address is built before the local socket is destroyed, so the caller gets a port that was
// free a moment ago and is no longer held, which lets a client bind it.
std::string freeAddress() {
  UdpSocket s;
  return s.address();
}

// A relay peer that sends every datagram back to where it came from, on a thread of its own.
class EchoPeer {
 public:
  EchoPeer() : thread_([this] { run(); }) {}
  // run() sees the flag after its current receive ends, so the join takes about 100 ms at most
  // when no traffic comes.
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return socket_.address(); }

 private:
  void run() {
    char buf[2048];
    // The receive timeout of 100,000 microseconds, 100 ms, bounds each pass of the loop. Without
    // it an idle peer would block in recvfrom() and the destructor's join would hang.
    timeval tv{0, 100'000};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop_) {
      sockaddr_in from{};
      // recvfrom() writes the sender's address size back into len, so it is set afresh on each
      // pass.
      socklen_t len = sizeof from;
      auto* addr = reinterpret_cast<sockaddr*>(&from);
      ssize_t n = ::recvfrom(socket_.fd(), buf, sizeof buf, 0, addr, &len);
      // A timeout gives -1 and an empty datagram gives 0; neither is answered.
      if (n > 0) ::sendto(socket_.fd(), buf, static_cast<size_t>(n), 0, addr, len);
    }
  }

  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose of order: members are initialised in declaration order, and the
  // thread uses socket_ and stop_ as soon as it starts.
  std::thread thread_;
};

// Sends `payload` from `from` to the loopback address `to` and returns the first answer, or
// nothing when none comes within `wait`.
std::optional<std::string> roundTrip(const UdpSocket& from, const std::string& to, const std::string& payload,
                                     std::chrono::milliseconds wait) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(to.substr(to.rfind(':') + 1))));
  ::sendto(from.fd(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500,000 µs. A
  // wait of zero would turn the timeout off and let recv() block for good.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(from.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[2048];
  ssize_t n = ::recv(from.fd(), buf, sizeof buf, 0);
  // A timeout and a socket error both end here. An empty datagram does not: it comes back as an
  // empty string.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The baseline that tests then alter. Its values reappear in the expected argument vectors, for
// example Threads = 2 as "-n", "2", so changing one here changes those tests too. The default peer
// serves tests that need no relay answer.
xturn::Config relayConfig(const std::string& listen, const std::string& peer = "127.0.0.1:9") {
  xturn::Config c;
  c.Host = peer;
  c.VKCallLinks = {kLink};
  c.LocalListenAddress = listen;
  c.Threads = 2;
  c.Transport = "udp";
  c.Obf = "none";
  return c;
}

// Polls cond on the calling thread every 10 ms, so cond may run many times and should be cheap and
// repeatable.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Signal 0 delivers nothing and just tests whether the group has members. ESRCH is the one error
// that means it has none; a refusal such as EPERM counts as still there. The two seconds leave
// time for killed processes to be reaped.
bool groupGone(pid_t group) {
  return eventually([&] { return ::killpg(group, 0) != 0 && errno == ESRCH; }, 2s);
}

// Every test owns one proxy; when the test ends the proxy is destroyed and the client's whole
// process group must be gone.
class ProxyTest : public ::testing::Test {
 protected:
  // The proxy has to go first, since its destruction is what stops a client still running.
  // Resetting is harmless if the test has already destroyed it.
  void TearDown() override {
    proxy_.reset();
    for (pid_t g : groups_) EXPECT_TRUE(groupGone(g)) << "process group " << g << " outlived the test";
  }

  // Launches the client and records its process group for TearDown. After a failed start Client()
  // is empty and nothing is recorded. A start on a running proxy records the same group again,
  // which just checks it twice.
  Status start(const std::string& client, const xturn::Config& config,
               const std::vector<std::string>& dns = {}) {
    auto st = proxy_->Start(client, config, dns);
    if (auto c = proxy_->Client()) groups_.push_back(c->processGroup);
    return st;
  }

  freeturn::Proxy& proxy() { return *proxy_; }

  files::TempDir dir_{"proxy"};
  LogCapture log_;
  // Each test gets a new proxy, created after log_, so the capture object exists before the proxy
  // can write anything.
  std::unique_ptr<freeturn::Proxy> proxy_ = freeturn::NewProxy();
  std::vector<pid_t> groups_;
};

// --- argument vector -------------------------------------------------------------------------

struct ArgvCase {
  const char* name;
  // Applied to a fresh relayConfig(), so a case states just what differs from the baseline.
  std::function<void(xturn::Config&)> edit;
  std::vector<std::string> dns;
  std::vector<std::string> wantTail;  // the vector after the client path and the "-listen" pair
  const char* wantLine;               // a log line that must appear (or nullptr)
  const char* forbiddenLine;          // a log fragment that must not appear (or nullptr)
};

// Runs a script that dumps its own arguments to a file, then compares them with the expected
// vector. This checks what the child process really receives, including word boundaries, and not
// just what the log claims.
TEST_F(ProxyTest, ArgumentVectorFollowsTheConfiguration) {
  const std::vector<ArgvCase> cases = {
      {"threads above the cap are clamped",
       [](xturn::Config& c) { c.Threads = 40; },
       {},
       {"-peer", "127.0.0.1:9", "-links", kLink, "-obf-profile", "none", "-n", "32", "-transport", "udp",
        "-debug"},
       "[freeturn] threads=40 from config exceeds soft cap 32; clamping",
       nullptr},
      {"threads at the cap pass unchanged",
       [](xturn::Config& c) { c.Threads = 32; },
       {},
       {"-peer", "127.0.0.1:9", "-links", kLink, "-obf-profile", "none", "-n", "32", "-transport", "udp",
        "-debug"},
       nullptr,
       "clamping"},
      {"profile none in capitals drops the key",
       [](xturn::Config& c) {
         // The comparison with "none" ignores case, but the profile is passed on as written:
         // "NONE" stays in capitals while the key is left out of the vector and the log.
         c.Obf = "NONE";
         c.ObfKey = "secret-key";
       },
       {},
       {"-peer", "127.0.0.1:9", "-links", kLink, "-obf-profile", "NONE", "-n", "2", "-transport", "udp",
        "-debug"},
       nullptr,
       "secret-key"},
      {"blank profile becomes none and drops the key",
       [](xturn::Config& c) {
         c.Obf = "   ";
         c.ObfKey = "secret-key";
       },
       {},
       {"-peer", "127.0.0.1:9", "-links", kLink, "-obf-profile", "none", "-n", "2", "-transport", "udp",
        "-debug"},
       nullptr,
       nullptr},
      {"a real profile passes the trimmed key last",
       [](xturn::Config& c) {
         // Profile, key and transport all carry outer spaces here, and the expected vector has
         // them trimmed. The key must reach the client but must not show up in the log, hence its
         // use as the forbidden fragment.
         c.Obf = " rtpopus ";
         c.ObfKey = "  secret-key ";
         c.Transport = " tcp ";
       },
       {},
       {"-peer", "127.0.0.1:9", "-links", kLink, "-obf-profile", "rtpopus", "-n", "2", "-transport", "tcp",
        "-debug", "-obf-key", "secret-key"},
       "dns=[]",
       "secret-key"},
      {"dns servers joined with commas",
       [](xturn::Config& c) { c.Host = "relay.invalid:56000"; },
       {"192.168.1.1", "1.1.1.1"},
       {"-peer", "relay.invalid:56000", "-links", kLink, "-obf-profile", "none", "-n", "2", "-transport",
        "udp", "-debug", "-dns-mode", "plain", "-dns-servers", "192.168.1.1,1.1.1.1"},
       "[freeturn] starting: -listen 127.0.0.1:",
       nullptr},
  };
  const std::string argvFile = dir_ / "argv";
  ScopedEnv env("STANDIN_ARGV_FILE", argvFile);
  const std::string client = dir_ / "client";
  // printf repeats its format for each argument, so each one ends in a NUL byte and may itself
  // hold spaces or commas. Writing to a ".part" file and renaming it keeps the test from reading a
  // half-written vector.
  writeScript(client,
              "printf '%s\\0' \"$@\" > \"$STANDIN_ARGV_FILE.part\" && mv \"$STANDIN_ARGV_FILE.part\" "
              "\"$STANDIN_ARGV_FILE\"");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Log and file are emptied for each case, so that leftovers of the previous one cannot satisfy
    // or break the checks.
    log_.clear();
    (void)files::removeIfExists(argvFile);
    xturn::Config cfg = relayConfig("127.0.0.1:1");
    tc.edit(cfg);
    ASSERT_TRUE(start(client, cfg, tc.dns));
    // Waiting for the exit as well as the file matters for the next case: a start on a proxy that
    // is still running would do nothing.
    ASSERT_TRUE(eventually([&] { return files::exists(argvFile) && !proxy().Running(); }));
    // The length is given explicitly because a string_view built from the bare literal would stop
    // at the NUL and be empty. Text such as "a", NUL, "b", NUL splits into "a", "b" and an empty
    // piece, which the next line removes.
    std::vector<std::string> argv = str::split(readFile(argvFile), std::string_view("\0", 1));
    argv.pop_back();  // after the last terminator
    std::vector<std::string> want = {"-listen", "127.0.0.1:1"};
    want.insert(want.end(), tc.wantTail.begin(), tc.wantTail.end());
    EXPECT_EQ(argv, want);
    if (tc.wantLine) {
      EXPECT_TRUE(log_.contains(tc.wantLine)) << log_.text();
    }
    if (tc.forbiddenLine) {
      EXPECT_FALSE(log_.contains(tc.forbiddenLine)) << log_.text();
    }
  }
}

// Calls the argument functions directly, without the fixture, since no process is started.
TEST(ProxyArgs, DerivedValuesAndTheirErrors) {
  xturn::Config cfg = relayConfig("   ");
  auto args = freeturn::detail::clientArgs(cfg);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->listen, "127.0.0.1:9000");
  EXPECT_EQ(
      freeturn::detail::clientArgv("/x/client", *args, {}),
      (std::vector<std::string>{"/x/client", "-listen", "127.0.0.1:9000", "-peer", "127.0.0.1:9", "-links",
                                kLink, "-obf-profile", "none", "-n", "2", "-transport", "udp", "-debug"}));

  cfg.VKCallLinks = {" ", ""};
  cfg.VKCallLink = "";
  EXPECT_EQ(freeturn::detail::clientArgs(cfg).error().message(), "no vk_call_link configured");
  // The configuration is rebuilt with a usable link, so the blank peer host is the fault that gets
  // reported.
  cfg = relayConfig("127.0.0.1:1", "  ");
  EXPECT_EQ(freeturn::detail::clientArgs(cfg).error().message(), "empty free-turn peer host");

  // Threads 0 is repaired to its default before the client sees it; the link is one of the list.
  cfg = relayConfig("127.0.0.1:1");
  cfg.Threads = 0;
  cfg.VKCallLinks = {"https://a.invalid/1", "https://a.invalid/2"};
  args = freeturn::detail::clientArgs(cfg);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->threads, 12);
  EXPECT_EQ(args->linkCount, 2u);
  // Either link is accepted, because the choice is left to the code. The loop that follows repeats
  // 20 times for the opposite reason: a random pick between two links would match the requested
  // one every time with a chance of only 1 in 2^20.
  EXPECT_TRUE(args->link == "https://a.invalid/1" || args->link == "https://a.invalid/2");
  // The path chosen by the caller is joined; a link that is not the configuration's is not.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(freeturn::detail::clientArgs(cfg, "https://a.invalid/2")->link, "https://a.invalid/2");
  auto other = freeturn::detail::clientArgs(cfg, "https://elsewhere.invalid/3");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->link == "https://a.invalid/1" || other->link == "https://a.invalid/2");
}

// The client runs in its own directory and process group, with the engine's environment, no
// standard input, and standard error on the same pipe as standard output.
TEST_F(ProxyTest, ClientProcessSetting) {
  ScopedEnv env("ZEPRA_PROXY_TEST_MARK", "kept");
  // The client sits in a subdirectory so that its own directory differs from dir_ and the working
  // directory check can tell them apart.
  files::mkdirAll(dir_ / "bin", 0755);
  const std::string client = dir_ / "bin/client";
  // Here "cat" reads standard input to its end, so the count is 0 if there is none and the script
  // would hang if an open input were passed on. The script prints its group and process numbers on
  // one line for the comparison below.
  writeScript(client,
              "echo \"cwd=$(pwd)\"\n"
              "echo \"mark=$ZEPRA_PROXY_TEST_MARK\"\n"
              "echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$\"\n"
              "echo \"stdin=$(cat | wc -c)\"\n"
              "echo 'on stderr' >&2\n");
  ASSERT_TRUE(start(client, relayConfig("127.0.0.1:1")));
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] process exited"); }));
  // This is the script's last output. Both streams share one pipe, so once this line is logged the
  // earlier ones are too and can be checked without waiting.
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] on stderr"); }));
  EXPECT_TRUE(log_.contains("[freeturn] cwd=" + files::dirName(client))) << log_.text();
  EXPECT_TRUE(log_.contains("[freeturn] mark=kept"));
  EXPECT_TRUE(log_.contains("[freeturn] stdin=0"));
  bool ownGroup = false;
  for (const auto& line : log_.lines()) {
    auto f = str::fields(line);
    // A line such as "[freeturn] pgid=4711 pid=4711" has three fields. Cutting 5 and 4 characters
    // leaves "4711" twice, and equal numbers mean that the client leads its own group.
    if (f.size() == 3 && f[0] == "[freeturn]" && str::startsWith(f[1], "pgid="))
      ownGroup = f[1].substr(5) == f[2].substr(4);
  }
  EXPECT_TRUE(ownGroup) << log_.text();
  EXPECT_TRUE(log_.contains("[freeturn] process exited")) << "a clean exit has no status";
  // With a colon the message carries a status, as in "process exited: exit status 1"; exit code 0
  // must not produce that form.
  EXPECT_FALSE(log_.contains("process exited:"));
}

TEST_F(ProxyTest, StartFailuresLeaveTheProxyStopped) {
  const std::string notExec = dir_ / "client";
  // Mode 0644 lacks the execute bit, so launching the file fails although it exists. Only the
  // message prefix is compared, since the rest describes the system's error.
  testing_support::writeFile(notExec, "#!/bin/sh\n", 0644);
  auto st = start(notExec, relayConfig("127.0.0.1:1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(str::startsWith(st.error().message(), "start free-turn: ")) << st.error().message();
  EXPECT_FALSE(proxy().Running());
  EXPECT_FALSE(proxy().Client());

  xturn::Config noLink = relayConfig("127.0.0.1:1");
  // The executable is valid this time, so the failure can come from the configuration alone.
  noLink.VKCallLinks.clear();
  EXPECT_EQ(start(standin(), noLink).error().message(), "no vk_call_link configured");
  EXPECT_FALSE(proxy().Running());
}

TEST_F(ProxyTest, StartOnARunningProxyChangesNothing) {
  ScopedEnv env("STANDIN_NO_BIND", "1");
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  auto first = proxy().Client();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->executable, standin());
  // The path does not exist, so success shows that the second start returned without trying to
  // launch anything.
  ASSERT_TRUE(start("/nonexistent/client", relayConfig(freeAddress())));
  EXPECT_EQ(proxy().Client()->processGroup, first->processGroup);
  // The first and the last match lie at the same position, so the start line was not logged a
  // second time.
  EXPECT_EQ(log_.text().find("[freeturn] starting"), log_.text().rfind("[freeturn] starting"));
}

// --- log pump --------------------------------------------------------------------------------

TEST_F(ProxyTest, PumpHandsEveryLineToLogAndHookInOrder) {
  // Guards seen, which the hook fills while the test thread polls it.
  std::mutex mu;
  std::vector<std::string> seen;
  proxy().SetLogHook([&](const std::string& line) {
    std::lock_guard lock(mu);
    seen.push_back(line);
  });
  const std::string client = dir_ / "client";
  // Lines with CRLF, an exactly-1-MiB line, a 1.5 MiB line, and a last line without "\n".
  writeScript(client,
              "printf 'first\\r\\nsecond\\n'\n"
              "head -c 1048576 /dev/zero | tr '\\0' a; printf '\\r\\n'\n"
              "head -c 1572864 /dev/zero | tr '\\0' b; printf '\\n'\n"
              "printf 'after Established DTLS connection\\nlast'\n");
  ASSERT_TRUE(start(client, relayConfig("127.0.0.1:1")));
  // The line "last" ends with the output instead of a newline. It is the final one, so its arrival
  // means that the others have been delivered as well.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty() && seen.back() == "last";
  }));
  std::lock_guard lock(mu);
  // Six lines, so the over-long one must not be split into two.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(seen[1], "second");
  // 1048576 characters are exactly the limit and pass whole; the carriage return before the
  // newline is not part of the line.
  EXPECT_EQ(seen[2], std::string(1 << 20, 'a'));
  // Of the 1572864 characters the first 1048576 are kept and the remaining 524288 are dropped up
  // to the newline. The lines that follow must come through unharmed.
  EXPECT_EQ(seen[3], std::string(1 << 20, 'b'));
  EXPECT_EQ(seen[4], "after Established DTLS connection");
  EXPECT_TRUE(log_.contains("[freeturn] first"));
  EXPECT_TRUE(log_.contains("[freeturn] output line longer than 1048576 bytes"));
  EXPECT_TRUE(log_.contains("[freeturn] last"));
}

// A client that keeps writing after an over-long line must never block on a full pipe.
TEST_F(ProxyTest, PumpKeepsDrainingAfterAnOverlongLine) {
  const std::string client = dir_ / "client";
  // The numbers 1 to 20000 make about 109,000 bytes, more than the usual 65,536-byte pipe holds.
  // If reading stopped after the 8 MiB line, the script would block there and "done" would not
  // appear.
  writeScript(client, "head -c 8388608 /dev/zero | tr '\\0' x; printf '\\n'; seq 1 20000; echo done");
  ASSERT_TRUE(start(client, relayConfig("127.0.0.1:1")));
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] done"); }, 20s));
  EXPECT_TRUE(log_.contains("[freeturn] 20000"));
  EXPECT_TRUE(eventually([&] { return !proxy().Running(); }));
}

// --- readiness -------------------------------------------------------------------------------

TEST_F(ProxyTest, DTLSLineBeforeTheAddressIsHeld) {
  // The DTLS line is printed at once while the bind comes 0.6 s later, so the proxy has to
  // remember the line until the address is held.
  ScopedEnv env("STANDIN_DTLS", "early");
  env.set("STANDIN_BIND_DELAY", "0.6");
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] Established DTLS connection"); }));
  ASSERT_TRUE(proxy().WaitReady(10s));
  auto lines = log_.lines();
  // Gives the index of the first log line containing the text, or -1, so that the order of two
  // lines can be compared.
  auto at = [&](std::string_view needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  int ready = at("[freeturn] listen ready: ");
  ASSERT_GE(ready, 0) << log_.text();
  // The listen line carries the waiting note even though DTLS was already seen, and the DTLS
  // message must follow directly after it.
  EXPECT_EQ(lines[static_cast<size_t>(ready)].find("(waiting for DTLS…)") != std::string::npos, true);
  EXPECT_EQ(at("[freeturn] DTLS ready — WireGuard can connect"), ready + 1) << log_.text();
}

// The default stand-in announces DTLS only when the peer answered, which proves the relay path.
TEST_F(ProxyTest, RelayCarriesTrafficAndReportsDTLSWhenThePeerAnswers) {
  EchoPeer peer;
  const std::string listen = freeAddress();
  ASSERT_TRUE(start(standin(), relayConfig(listen, peer.address())));
  Status ready;
  // Waits on a second thread because readiness depends on traffic: DTLS is announced after the
  // peer answers, and the datagram that makes it answer is sent below. Waiting here first would
  // run into the timeout. The result is read after join(), so it needs no lock.
  std::thread waiter([&] { ready = proxy().WaitReady(10s); });
  // A datagram sent before the address is bound would be lost, and roundTrip() sends just once.
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] listen ready: " + listen); }));

  UdpSocket wg;
  auto answer = roundTrip(wg, listen, "handshake", 3s);
  waiter.join();
  EXPECT_EQ(answer.value_or(""), "handshake");
  EXPECT_TRUE(ready) << (ready ? "" : ready.error().message());
  EXPECT_TRUE(log_.contains("[freeturn] Resolved TURN server 127.0.0.1:3478"));
}

// The stand-in's faults that the engine's recovery is tested against: a relay that goes quiet
// while its process lives on, and faults that hit the first start only.
TEST_F(ProxyTest, StandInStopsForwardingButStaysAlive) {
  EchoPeer peer;
  ScopedEnv env("STANDIN_DTLS", "immediate");
  env.set("STANDIN_STOP_FORWARDING_AFTER", "1");
  const std::string listen = freeAddress();
  ASSERT_TRUE(start(standin(), relayConfig(listen, peer.address())));
  ASSERT_TRUE(proxy().WaitReady(10s));
  UdpSocket wg;
  EXPECT_EQ(roundTrip(wg, listen, "before", 2s).value_or(""), "before");

  ASSERT_TRUE(eventually([&] { return log_.contains("relay-standin: no longer forwarding after 1s"); }))
      << log_.text();
  EXPECT_EQ(roundTrip(wg, listen, "after", 700ms), std::nullopt);
  // A second silent attempt makes it unlikely that one lost datagram passed for the fault.
  EXPECT_EQ(roundTrip(wg, listen, "later", 700ms), std::nullopt);
  EXPECT_TRUE(proxy().Running());
  EXPECT_FALSE(log_.contains("process exited")) << log_.text();
}

// Faults of one call link: a blocked one never gets through; a dying one passes its handshake and
// goes quiet a while later. Other links are not touched.
TEST_F(ProxyTest, StandInLinkFaults) {
  EchoPeer peer;
  // The link is the second entry after a comma and a space, which also covers reading a list with
  // more than one link.
  ScopedEnv env("STANDIN_BLOCKED_LINKS", "https://other/link, " + std::string(kLink));
  const std::string blocked = freeAddress();
  ASSERT_TRUE(start(standin(), relayConfig(blocked, peer.address())));
  UdpSocket wg;
  EXPECT_EQ(roundTrip(wg, blocked, "handshake", 700ms), std::nullopt);
  auto ready = proxy().WaitReady(1500ms);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(),
            "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)");
  // The call link must stay out of the log, even though it is on the client's command line.
  EXPECT_FALSE(log_.contains(kLink)) << log_.text();
  // Without this stop the next start would find a running client and change nothing, and the new
  // environment would not take effect.
  proxy().Stop();

  // The list is replaced by one without the test's link, so that only the dying fault applies to
  // it.
  env.set("STANDIN_BLOCKED_LINKS", "https://other/link");
  env.set("STANDIN_DYING_LINKS", kLink);
  env.set("STANDIN_DIES_AFTER", "1");
  const std::string dying = freeAddress();
  ASSERT_TRUE(start(standin(), relayConfig(dying, peer.address())));
  Status ready2;
  std::thread waiter([&] { ready2 = proxy().WaitReady(10s); });
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] listen ready: " + dying); }));
  UdpSocket wg2;
  EXPECT_EQ(roundTrip(wg2, dying, "handshake", 3s).value_or(""), "handshake");
  waiter.join();
  ASSERT_TRUE(ready2);
  // A second exchange within the one second of life shows that the link carried data and did not
  // fail right after its handshake.
  EXPECT_EQ(roundTrip(wg2, dying, "data", 500ms).value_or(""), "data");
  ASSERT_TRUE(eventually([&] {
    return log_.contains("relay-standin: no longer forwarding after 1s (STANDIN_DYING_LINKS)");
  })) << log_.text();
  EXPECT_EQ(roundTrip(wg2, dying, "later", 700ms), std::nullopt);
  EXPECT_TRUE(proxy().Running());
}

TEST_F(ProxyTest, StandInFaultOnceLeavesTheSecondStartClean) {
  EchoPeer peer;
  const std::string marker = dir_ / "fault-once";
  ScopedEnv env("STANDIN_FAULT_ONCE", marker);
  env.set("STANDIN_EXIT_AFTER", "0.3");
  env.set("STANDIN_NO_BIND", "1");
  env.set("STANDIN_DTLS", "never");
  const std::string listen = freeAddress();

  ASSERT_TRUE(start(standin(), relayConfig(listen, peer.address())));
  auto first = proxy().WaitReady(10s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "free-turn exited before tunnel was ready");
  EXPECT_EQ(testing_support::fileMode(marker), 0600);

  // The restart binds, relays and announces DTLS once the peer answers, and outlives the first
  // start's exit time.
  log_.clear();
  // No Stop() is needed in between, because the first client has already exited by itself.
  ASSERT_TRUE(start(standin(), relayConfig(listen, peer.address())));
  Status ready;
  std::thread waiter([&] { ready = proxy().WaitReady(10s); });
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] listen ready: " + listen); })) << log_.text();
  UdpSocket wg;
  auto answer = roundTrip(wg, listen, "again", 3s);
  waiter.join();
  EXPECT_EQ(answer.value_or(""), "again");
  EXPECT_TRUE(ready) << (ready ? "" : ready.error().message());
  EXPECT_TRUE(log_.contains(
      "relay-standin: not the first start, faults off (STANDIN_EXIT_AFTER STANDIN_NO_BIND STANDIN_DTLS)"))
      << log_.text();
  // Half a second is longer than the 0.3 s after which the first client left, so a fault still in
  // force would show by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(proxy().Running()) << log_.text();
}

// A caller with a loop of its own looks without waiting: not yet, then ready once the address is
// held and the DTLS line came; an error once the client is gone; what was missing when it gives up.
TEST_F(ProxyTest, CheckReadyLooksWithoutWaiting) {
  {
    // The delayed bind leaves half a second in which the client runs but is not ready.
    // CheckReady() must answer within 300 ms, which shows that it does not wait for the bind.
    ScopedEnv env("STANDIN_BIND_DELAY", "0.5");
    env.set("STANDIN_DTLS", "immediate");
    ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
    const auto before = std::chrono::steady_clock::now();
    auto first = proxy().CheckReady();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
    // The result has two layers: an error means the client is gone, while a value says whether it
    // is ready. "Not yet" is therefore a success holding false.
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    // rfind() with position 0 is a prefix test; the rest of the message is the address, which
    // differs from run to run.
    EXPECT_EQ(proxy().NotReadyError().message().rfind("timeout waiting for free-turn listen ", 0), 0u);
    ASSERT_TRUE(eventually([&] {
      auto ready = proxy().CheckReady();
      return ready && *ready;
    }));
    proxy().Stop();
  }
  {
    ScopedEnv env("STANDIN_DTLS", "never");
    log_.clear();
    ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
    ASSERT_TRUE(eventually([&] {
      auto ready = proxy().CheckReady();
      // The log condition ensures that the address has been seen as held, so that NotReadyError()
      // names DTLS and not the listen address as missing.
      return ready && !*ready && log_.contains("[freeturn] listen ready: ");
    }));
    EXPECT_EQ(proxy().NotReadyError().message(),
              "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)");
    proxy().Stop();
  }
  {
    ScopedEnv env("STANDIN_NO_BIND", "1");
    env.set("STANDIN_EXIT_AFTER", "0.3");
    ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
    ASSERT_TRUE(eventually([&] { return !proxy().Running(); }));
    auto gone = proxy().CheckReady();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "free-turn exited before tunnel was ready");
  }
}

TEST_F(ProxyTest, ClientExitingEarlyEndsTheWait) {
  ScopedEnv env("STANDIN_NO_BIND", "1");
  env.set("STANDIN_EXIT_AFTER", "0.3");
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  // The limit of 20 s is far beyond the 0.3 s life of the client, so the error message shows that
  // the exit ended the wait and not the timeout.
  auto st = proxy().WaitReady(20s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "free-turn exited before tunnel was ready");
  EXPECT_TRUE(log_.contains("[freeturn] process exited: exit status 1")) << log_.text();
  EXPECT_FALSE(proxy().Running());
}

// The engine restarts a client that died; it learns of the death from this hook alone.
TEST_F(ProxyTest, ExitHookHearsOfEachExitOnceAfterRunningTurnedFalse) {
  std::atomic<int> exits{0};
  std::atomic<int> runningAtHook{0};
  proxy().SetExitHook([&] {
    // Adds 1 if the proxy still counted as running when the hook was called; the sum must be 0
    // after both exits. The hook calls back into the proxy, so it must not run under a lock that
    // Running() needs.
    runningAtHook += proxy().Running();
    ++exits;
  });
  {
    // The variable lives in this block alone, so the second client does not exit by itself and its
    // end comes from Stop().
    ScopedEnv env("STANDIN_EXIT_AFTER", "0.3");
    ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
    ASSERT_TRUE(eventually([&] { return exits.load() == 1; }));
  }
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  ASSERT_TRUE(proxy().Running());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exits.load(), 1);
  proxy().Stop();
  ASSERT_TRUE(eventually([&] { return exits.load() == 2; }));
  // Leaves time for a mistaken second call for the same exit to arrive before the count is checked
  // again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits.load(), 2);
  EXPECT_EQ(runningAtHook.load(), 0);
}

// Another program holds the address after the client is gone: the exit goes unnoticed and only
// what the client printed before it left decides.
TEST_F(ProxyTest, AddressHeldByAnotherProgramAfterTheClientExited) {
  for (bool sawDTLS : {true, false}) {
    SCOPED_TRACE(sawDTLS ? "DTLS seen before the exit" : "no DTLS line");
    log_.clear();
    // Holds the listen address for the whole pass. The client is told not to bind, so the two do
    // not compete for it.
    UdpSocket holder;
    ScopedEnv env("STANDIN_NO_BIND", "1");
    env.set("STANDIN_EXIT_AFTER", "0.2");
    env.set("STANDIN_DTLS", sawDTLS ? "early" : "never");
    ASSERT_TRUE(start(standin(), relayConfig(holder.address())));
    ASSERT_TRUE(eventually([&] { return !proxy().Running(); }));
    auto st = proxy().WaitReady(700ms);
    if (sawDTLS) {
      // With the address taken and the DTLS line seen, both conditions for readiness hold,
      // although the client has gone. Without that line the wait runs out and names DTLS.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)");
    }
  }
}

TEST_F(ProxyTest, TimeoutsNameWhatWasMissing) {
  {
    ScopedEnv env("STANDIN_NO_BIND", "1");
    const std::string listen = freeAddress();
    ASSERT_TRUE(start(standin(), relayConfig(listen)));
    // Makes sure the client has started and taken the no-bind path before the short wait begins,
    // so that launch time does not count against it.
    ASSERT_TRUE(eventually([&] { return log_.contains("not binding"); }));
    auto st = proxy().WaitReady(500ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "timeout waiting for free-turn listen " + listen);
    proxy().Stop();
  }
  {
    ScopedEnv env("STANDIN_DTLS", "never");
    const std::string listen = freeAddress();
    ASSERT_TRUE(start(standin(), relayConfig(listen)));
    ASSERT_TRUE(eventually([&] { return log_.contains("listening on"); }));
    auto st = proxy().WaitReady(600ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)");
    EXPECT_TRUE(log_.contains("[freeturn] listen ready: " + listen + " (waiting for DTLS…)"));
  }
}

// A long wait says where it stands every five seconds, so a client that never gets ready is not
// a silent hang; a wait that ends sooner says nothing of the kind.
TEST_F(ProxyTest, ALongWaitReportsItselfEveryFiveSeconds) {
  ScopedEnv env("STANDIN_DTLS", "never");
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  // Eleven seconds pass the marks at 5 and 10 but not the one at 15, so exactly two reports are
  // expected.
  auto st = proxy().WaitReady(11s);
  ASSERT_FALSE(st);
  std::vector<std::string> waits;
  for (const auto& line : log_.lines())
    if (str::startsWith(line, "[cli] waiting for")) waits.push_back(line);
  EXPECT_EQ(waits, (std::vector<std::string>{"[cli] waiting for the relay client: 5 s of 11",
                                             "[cli] waiting for the relay client: 10 s of 11"}));
  proxy().Stop();
  log_.clear();
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  // Four seconds end before the first mark, so no report may be logged.
  ASSERT_FALSE(proxy().WaitReady(4s));
  EXPECT_FALSE(log_.contains("waiting for the relay client")) << log_.text();
}

TEST_F(ProxyTest, WaitReadyWithoutAStartedClient) {
  // A proxy that was never started gives the same error as one whose client has exited, not a
  // timeout.
  auto st = proxy().WaitReady(300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "free-turn exited before tunnel was ready");
}

// The probe goes to the client about every 100 ms while it waits for DTLS.
TEST_F(ProxyTest, ProbesTheHeldAddressEveryPass) {
  // The test holds the address itself, so the probes meant for the client queue up in this socket
  // and can be counted afterwards.
  UdpSocket holder;
  ScopedEnv env("STANDIN_NO_BIND", "1");
  env.set("STANDIN_DTLS", "never");
  ASSERT_TRUE(start(standin(), relayConfig(holder.address())));
  ASSERT_TRUE(eventually([&] { return log_.contains("not binding"); }));
  (void)proxy().WaitReady(1s);
  // One microsecond is the smallest timeout, enough to drain what is already queued. Zero would
  // mean no timeout, and the loop below would block once the queue was empty.
  timeval tv{0, 1};
  ::setsockopt(holder.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int probes = 0;
  // Starts as 1 so that the check for 0 proves something about the received byte.
  char byte = 1;
  while (::recv(holder.fd(), &byte, 1, 0) == 1) {
    EXPECT_EQ(byte, 0);
    ++probes;
  }
  // One second at about 100 ms per pass gives some 10 probes. The upper bound allows one more at
  // the edge, and the lower one leaves room for a slow machine.
  EXPECT_GE(probes, 5);
  EXPECT_LE(probes, 11);
}

TEST_F(ProxyTest, ShutdownRequestEndsTheWait) {
  // The shutdown flag cannot be cleared again, so this runs in a child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 3 if the client did not start, 0 if the wait ended
  // promptly with a cancellation, 1 otherwise. It leaves through _Exit(), which runs no
  // destructors, so the client has to be stopped explicitly before that.
  EXPECT_EXIT(
      {
        ScopedEnv env("STANDIN_NO_BIND", "1");
        freeturn::Proxy p;
        if (!p.Start(standin(), relayConfig(freeAddress()), {})) std::_Exit(3);
        std::thread([] {
          // The request comes 300 ms into a wait of 30 s, and the wait must end within one second
          // of its beginning.
          std::this_thread::sleep_for(300ms);
          cancel::request();
        }).detach();
        auto began = std::chrono::steady_clock::now();
        auto st = p.WaitReady(30s);
        bool prompt = std::chrono::steady_clock::now() - began < 1s;
        p.Stop();
        std::_Exit(!st && st.error().isCancelled() && prompt ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- stopping --------------------------------------------------------------------------------

TEST_F(ProxyTest, StopWithoutAProcess) {
  proxy().Stop();
  EXPECT_FALSE(proxy().Running());

  const std::string client = dir_ / "client";
  writeScript(client, "exit 0");
  ASSERT_TRUE(start(client, relayConfig("127.0.0.1:1")));
  ASSERT_TRUE(eventually([&] { return !proxy().Running(); }));
  auto began = std::chrono::steady_clock::now();
  proxy().Stop();
  // A client that is already gone needs no grace period, so stopping must return almost at once.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_FALSE(proxy().Running());
}

TEST_F(ProxyTest, StopTerminatesAWillingClientAtOnce) {
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  ASSERT_TRUE(eventually([&] { return log_.contains("listening on"); }));
  auto began = std::chrono::steady_clock::now();
  proxy().Stop();
  // Two seconds is below the roughly three that an unwilling client is given, so passing shows
  // that the grace period was cut short by the exit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_FALSE(proxy().Running());
  EXPECT_FALSE(proxy().Client());
  // The exit line is polled for, since it may be logged after Stop() has returned.
  EXPECT_TRUE(eventually([&] { return log_.contains("[freeturn] process exited: signal: terminated"); }))
      << log_.text();
}

TEST_F(ProxyTest, StopKillsAClientThatIgnoresSIGTERM) {
  ScopedEnv env("STANDIN_IGNORE_TERM", "1");
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  ASSERT_TRUE(eventually([&] { return log_.contains("listening on"); }));
  auto began = std::chrono::steady_clock::now();
  proxy().Stop();
  auto took = std::chrono::steady_clock::now() - began;
  // The bounds pin the grace period between the polite signal and the kill at about three seconds,
  // with slack above for a busy machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(eventually([&] { return log_.contains("[freeturn] process exited: signal: killed"); }))
      << log_.text();
}

// What the client started is in its group and goes with it, even when it outlives the client.
TEST_F(ProxyTest, StopLeavesNothingOfTheGroupBehind) {
  const std::string client = dir_ / "client";
  // The background subshell ignores SIGTERM, and the sleep it starts inherits that. The main shell
  // can end on the signal while its child lives on, so the group is empty in time only if it is
  // killed as a whole.
  writeScript(client, "(trap '' TERM; sleep 60) &\necho started\nwait");
  ASSERT_TRUE(start(client, relayConfig("127.0.0.1:1")));
  // Read before Stop(), because Client() is empty afterwards.
  pid_t group = proxy().Client()->processGroup;
  ASSERT_TRUE(eventually([&] { return log_.contains("[freeturn] started"); }));
  proxy().Stop();
  EXPECT_TRUE(groupGone(group));
}

TEST_F(ProxyTest, DestroyingARunningProxyStopsTheClient) {
  ASSERT_TRUE(start(standin(), relayConfig(freeAddress())));
  pid_t group = proxy().Client()->processGroup;
  // Destroys the proxy without calling Stop(), so the destructor has to end the client by itself.
  // TearDown's own reset then finds an empty pointer and does nothing.
  proxy_.reset();
  EXPECT_TRUE(groupGone(group));
}

}  // namespace
