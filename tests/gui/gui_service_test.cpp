// The window as a client of the engine service, against a small stand-in service in this process
// that answers on the panel's control socket: state at once on start, status from state events
// only, the refusals, Disconnect, closing without disconnecting, and a service that goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "connview.h"
#include "guisupport.h"
#include "i18n.h"
#include "runner.h"
#include "servicelink.h"
#include "status.h"
#include "window.h"

namespace {

using namespace std::chrono_literals;

// A connection is up through the engine's own tunnel unless the test gives its members.
std::string state(const std::string& name, const std::string& more = "") {
  // Explicit `more` wins over the defaults, which fill in only for "connected": state("idle")
  // gives {"v":1,"event":"state","state":"idle"} and a newline. `more` is spliced in as it stands,
  // so it must be valid JSON members with a leading comma.
  const std::string members =
      more.empty() && name == "connected" ? R"(,"since":1,"tunnel":"xturn0","rx":0,"tx":0)" : more;
  return R"({"v":1,"event":"state","state":")" + name + "\"" + members + "}\n";
}
// The text goes into the JSON without escaping, so a line passed here must hold no double quote or
// backslash.
std::string logLine(const std::string& line) {
  return R"({"v":1,"event":"log","line":")" + line + "\"}\n";
}
std::string error(const std::string& text) {
  return R"({"v":1,"event":"error","error":")" + text + "\"}\n";
}

// Listens where the panel looks for the service. Each request line is recorded and answered by
// `answer` (which sees the request's "type"); push() sends an event to every client. The keys
// requests a panel sends by itself are answered apart, from setKeys(), and counted by keysAsked().
class StandInService {
 public:
  using Answer = std::function<std::string(const std::string& type)>;

  // The socket is bound and listening before the constructor returns, so a panel opened after it
  // finds the service on its first try. `answer` runs on the service thread, not the test's, so
  // what it captures must outlive this object.
  StandInService(std::string path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays
    // null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    // bind() fails on a path that already exists, which is why the path is unlinked just before.
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInService() { stop(); }

  // The thread is joined first, because serve() uses the listening and client descriptors without
  // holding the lock throughout. Closing the clients afterwards is what a connected panel sees as
  // the service going away, and unlinking the path leaves nothing to connect to.
  void stop() {
    // A test may call stop() itself and the destructor calls it again. The second call must return
    // here, since joining a thread twice throws.
    if (stopping_.exchange(true)) return;
    thread_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::close(fd);
    clients_.clear();
  }

  // MSG_NOSIGNAL matters because clients_ keeps the descriptors of panels that have left: writing
  // to one would otherwise raise SIGPIPE and end the test process.
  void push(const std::string& event) {
    std::lock_guard lock(mu_);
    for (int fd : clients_) (void)::send(fd, event.data(), event.size(), MSG_NOSIGNAL);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // requests() takes the lock and returns a copy, so this method must not lock as well: the mutex
  // is not recursive. The searched text `"type":"` is 8 characters long, so at + 8 is the first
  // character of the value: `"type":"connect"` yields connect.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      auto at = r.find("\"type\":\"");
      out.push_back(at == std::string::npos ? "?" : r.substr(at + 8, r.find('"', at + 8) - at - 8));
    }
    return out;
  }
  // The JSON array is pasted into the next keys reply as it is. Set it before opening a window, or
  // the panel's first request may be answered with the empty list.
  void setKeys(std::string keysJson) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keysJson);
  }
  int keysAsked() const {
    std::lock_guard lock(mu_);
    return keysAsked_;
  }
  size_t clients() const {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  // One thread does the accepting, reading and answering. The lock is taken for short stretches
  // only, so a test can push or inspect while this loop waits in poll().
  void serve() {
    // Holds the unfinished input of each client. partial[i], clients_[i] and fds[i + 1] belong to
    // the same client, which holds because clients are only appended, in the same order, while
    // this thread runs.
    std::vector<std::string> partial;
    while (!stopping_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      }
      // The 20 ms limit is what lets the loop notice stopping_ when no client says anything, so
      // stop() waits about that long at worst on an idle service.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        // A client accepted in this pass is not in `fds` yet; the loop below goes by fds.size(),
        // so its first request is read in the next pass.
        clients_.push_back(fd);
        partial.emplace_back();
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;  // a panel that left is closed with the rest at the end
        partial[i - 1].append(buf, static_cast<size_t>(n));
        size_t nl;
        // A stream socket keeps no message borders: one read may bring half a request or several.
        // Complete lines are taken off the front and the remainder waits for the next read.
        while ((nl = partial[i - 1].find('\n')) != std::string::npos) {
          std::string line = partial[i - 1].substr(0, nl);
          partial[i - 1].erase(0, nl + 1);
          auto at = line.find("\"type\":\"");
          std::string type = line.substr(at + 8, line.find('"', at + 8) - at - 8);
          std::string reply;
          // Kept out of requests_ so that tests can rely on exact counts and positions there,
          // whenever the panel happens to ask for its keys.
          if (type == "keys") {
            std::lock_guard lock(mu_);
            ++keysAsked_;
            reply = R"({"v":1,"event":"keys","login":"bob","keys":)" + keys_ + "}\n";
          } else {
            {
              // The request is recorded before it is answered. A test that sees it in types()
              // therefore cannot assume that the reply has reached the panel, and has to wait for
              // the effect it expects. The lock is released before answer_ runs.
              std::lock_guard lock(mu_);
              requests_.push_back(line);
            }
            reply = answer_(type);
          }
          (void)::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  const std::string path_;
  const Answer answer_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  // Guards clients_, requests_, keys_ and keysAsked_, which the service thread and the test thread
  // both use.
  mutable std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::string> requests_;
  std::string keys_ = "[]";
  int keysAsked_ = 0;
  std::thread thread_;
};

class ServiceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings prefs{QString(gui::kAppId)};
    prefs.clear();
    prefs.setValue("lang", "en");
  }

  std::unique_ptr<gui::Window> open() {
    auto w = std::make_unique<gui::Window>(guitest::scriptImage(""), nullptr, false);
    w->show();
    return w;
  }
  // Widgets are looked up by object name and the result is used unchecked, so renaming one in the
  // window crashes these tests instead of failing them.
  static QString status(gui::Window& w) { return w.findChild<QLabel*>("statusValue")->text(); }
  static QString detail(gui::Window& w) { return w.findChild<QLabel*>("statusDetail")->text(); }
  static QPushButton* button(gui::Window& w, const char* name) { return w.findChild<QPushButton*>(name); }
  // Both buttons are checked because they change together: while something runs, Connect is off
  // and Disconnect is on.
  static bool showsRunning(gui::Window& w) {
    return !button(w, "connect")->isEnabled() && button(w, "disconnect")->isEnabled();
  }

  const std::string socket_ = servicelink::socketPath();
};

TEST_F(ServiceWindowTest, TheKeyPickerIsFilledFromTheServicesCacheAtOnce) {
  StandInService service(socket_, [](const std::string& type) {
    return type == "subscribe" ? state("idle") : error("unexpected");
  });
  // Set before the window opens, so that the first keys request already gets both entries. The
  // second one is frozen, to see the mark in its label.
  service.setKeys(R"([{"id":7,"name":"wg-turn:home","vpn_name":"Home","frozen":false},)"
                  R"({"id":8,"name":"wg-turn:old","vpn_name":"Old","frozen":true}])");
  auto w = open();
  auto* picker = w->findChild<QComboBox*>("keyPicker");
  // Waits for visibility and count together, since the list arrives from the service some time
  // after the window is shown.
  ASSERT_TRUE(guitest::waitUntil([&] { return picker->isVisible() && picker->count() == 2; }, 5s));
  EXPECT_EQ(picker->itemText(1), "wg-turn:old — Old (frozen)");
  EXPECT_EQ(service.keysAsked(), 1) << "no password and no sign-in needed: the service keeps the list";
}

TEST_F(ServiceWindowTest, APanelStartedBeforeTheServiceFindsItOnceItListens) {
  auto w = open();
  // The window is opened first on purpose: with nothing listening it starts on its own engine, and
  // the switch to the service has to happen later without the user doing anything.
  ASSERT_EQ(w->engine().kind(), enginelink::Kind::Child);
  StandInService service(socket_, [](const std::string& type) {
    return type == "subscribe" ? state("connected") : error("unexpected");
  });
  ASSERT_TRUE(guitest::waitUntil([&] { return w->engine().kind() == enginelink::Kind::Service; }, 5s));
  // From then on the service's connection is the one shown.
  ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == "Connected" && showsRunning(*w); }, 5s));
  // Exactly one request also shows that moving to the service did not start a connection. Keys
  // requests are not in this list.
  EXPECT_EQ(service.types(), std::vector<std::string>{"subscribe"});
}

TEST_F(ServiceWindowTest, APanelOpenedDuringAConnectionShowsItAndClosingLeavesItUp) {
  StandInService service(socket_, [](const std::string& type) {
    return type == "subscribe" ? state("connected") : error("unexpected");
  });
  auto w = open();
  ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == "Connected" && showsRunning(*w); }, 5s));
  EXPECT_EQ(w->engine().kind(), enginelink::Kind::Service);
  EXPECT_TRUE(guitest::waitUntil(
      [&] { return str::contains(w->logText(), "using the engine service at " + socket_); }, 5s));
  // That note belongs to the panel running its own engine, so its absence shows that the panel
  // never fell back to it here.
  EXPECT_FALSE(str::contains(w->logText(), "panel's own rights"));

  w->close();
  w.reset();
  EXPECT_EQ(service.types(), std::vector<std::string>{"subscribe"}) << "closing sends no disconnect";
}

TEST_F(ServiceWindowTest, ConnectSendsTheFieldsAndTheStatusFollowsTheStates) {
  StandInService* svc = nullptr;
  StandInService service(socket_, [&](const std::string& type) {
    if (type == "connect") return state("connecting", R"(,"phase":"preparing")");
    if (type == "disconnect") return state("connected");  // still up while it is taken down
    return state("idle");
  });
  svc = &service;
  auto w = open();
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 1; }, 5s));
  // The spaces around the login and the quotes in the password are there to be handled: the
  // request below must carry the login trimmed and the quotes escaped.
  w->findChild<QLineEdit*>("login")->setText(" bob ");
  w->findChild<QLineEdit*>("password")->setText("pw \"quoted\"");
  w->findChild<QLineEdit*>("api")->setText("https://panel.example");
  button(*w, "connect")->click();
  // The first request is the subscription, so the second is the Connect, and requests()[1] below
  // is its full text.
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 2; }, 5s));
  // Compared as a whole string, so the order of the members and their defaults are fixed too. A
  // new field in the request needs a change here.
  EXPECT_EQ(
      service.requests()[1],
      R"({"v":1,"type":"connect","login":"bob","password":"pw \"quoted\"","key":"","api":"https://panel.example","cacheTunnel":false,"keepIPv6":false,"strict":false,"lanDNS":false})");
  EXPECT_FALSE(str::contains(w->logText(), "quoted")) << "the password is not logged";

  // Each event with the status text expected after it. The log line is paired with the text of the
  // step before it, meaning that nothing may change.
  const std::pair<std::string, const char*> steps[] = {
      {state("connecting", R"(,"phase":"signing in")"), "Authenticating…"},
      {state("connecting", R"(,"phase":"waiting for relay")"), "Starting free-turn…"},
      // A log line speaks of many things; only states move the status.
      {logLine("[cli] error: this line is only shown"), "Starting free-turn…"},
      {state("connected"), "Connected"},
      {state("reconnecting", R"(,"reason":"relay exited","attempt":1,"nextTry":5)"), "Reconnecting…"},
      {state("connected"), "Connected"},
  };
  for (const auto& [event, want] : steps) {
    svc->push(event);
    // For the log line this wait ends at once, because the expected text is already on screen.
    // Only the pause and second check below can catch a status that moves wrongly.
    ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == QString::fromUtf8(want); }, 5s)) << event;
    // A condition that is never true makes the wait last its full 60 ms.
    guitest::waitUntil([] { return false; }, 60ms);  // nothing that follows may move it
    EXPECT_EQ(status(*w), QString::fromUtf8(want)) << event;
    EXPECT_TRUE(showsRunning(*w));
  }
  EXPECT_TRUE(str::contains(w->logText(), "[cli] error: this line is only shown"));

  button(*w, "disconnect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 3; }, 5s));
  EXPECT_EQ(service.types()[2], "disconnect");
  guitest::waitUntil([] { return false; }, 100ms);
  EXPECT_EQ(status(*w), "Stopping…") << "the answer, still connected, does not undo Stopping";
  EXPECT_FALSE(button(*w, "connect")->isEnabled());
  // The idle state is what ends "Stopping…" and makes Connect available again.
  svc->push(state("idle"));
  ASSERT_TRUE(
      guitest::waitUntil([&] { return status(*w) == "Idle" && button(*w, "connect")->isEnabled(); }, 5s));
  EXPECT_FALSE(button(*w, "disconnect")->isEnabled());
}

TEST_F(ServiceWindowTest, RefusalsAreShownAndLeaveTheConnectionAsItIs) {
  StandInService service(socket_, [](const std::string& type) {
    return type == "subscribe" ? state("idle") : error("not permitted");
  });
  auto w = open();
  // Wait for the subscription first, so that the refusal below can only be the answer to Connect.
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 1; }, 5s));
  button(*w, "connect")->click();
  ASSERT_TRUE(
      guitest::waitUntil([&] { return status(*w) == "Error" && button(*w, "connect")->isEnabled(); }, 5s));
  // The prefix stops just before the group's name, so the test does not depend on what that group
  // is called.
  EXPECT_TRUE(detail(*w).startsWith("not permitted: only root and members of the group "))
      << detail(*w).toStdString();

  // A connection someone else made: this user's Disconnect is refused and it stays on screen.
  service.push(state("connected"));
  ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == "Connected" && showsRunning(*w); }, 5s));
  button(*w, "disconnect")->click();
  // The third request, after subscribe and the refused connect, is the Disconnect. The refusal it
  // gets must bring the window back to "Connected" with Disconnect available, instead of leaving
  // it at "Stopping…".
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 3; }, 5s));
  ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == "Connected" && showsRunning(*w); }, 5s));
}

TEST_F(ServiceWindowTest, AServiceThatGoesAwayIsShownAndFoundAgain) {
  // Held by pointer and answering each request with "connected"; stop() ends it in the middle of
  // the test while the window lives on.
  auto service =
      std::make_unique<StandInService>(socket_, [](const std::string&) { return state("connected"); });
  auto w = open();
  ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == "Connected"; }, 5s));
  service->stop();
  // Connect has to become available along with "Error", or a user would be stuck with a service
  // that is gone.
  ASSERT_TRUE(
      guitest::waitUntil([&] { return status(*w) == "Error" && button(*w, "connect")->isEnabled(); }, 5s));
  EXPECT_EQ(w->engine().LastError(), "the connection to the engine service was lost");

  // Listens on the same path again. The window is not touched in between, so returning to
  // "Connected" is the link's own doing.
  StandInService back(socket_, [](const std::string&) { return state("connected"); });
  ASSERT_TRUE(guitest::waitUntil([&] { return status(*w) == "Connected" && showsRunning(*w); }, 5s));
}

// A throw while the link reads (here from its listener, as a broken view or a failed allocation
// would) ends that connection, not the panel: status "Error" with the reason, then the link
// connects again and shows the service's state.
TEST_F(ServiceWindowTest, AThrowWhileReadingEndsTheConnectionNotThePanel) {
  StandInService service(socket_, [](const std::string& type) {
    // Both lines go out in one reply with the log line first, so the listener throws before the
    // state behind it has been handled.
    return type == "subscribe" ? logLine("hello") + state("connected") : error("unexpected");
  });
  // Only the first "hello" throws. The reply to the second subscription starts with the same line
  // and has to pass, or the link would never get to "Connected".
  std::atomic<bool> thrown{false};
  std::mutex mu;
  std::vector<std::string> statuses;
  // The objects its callbacks use are declared before the link, so they are destroyed after it and
  // a late callback still finds them.
  servicelink::ServiceLink link(socket_, {.status =
                                              [&](const std::string& st) {
                                                std::lock_guard lock(mu);
                                                statuses.push_back(st);
                                              },
                                          .log =
                                              [&](const std::string& line) {
                                                if (line == "hello" && !thrown.exchange(true))
                                                  throw std::runtime_error("the view broke");
                                              }});
  // Searches all words so far, because "Error" may last only until the link connects again and a
  // look at the current status could miss it.
  auto seen = [&](const std::string& st) {
    std::lock_guard lock(mu);
    return std::find(statuses.begin(), statuses.end(), st) != statuses.end();
  };
  ASSERT_TRUE(guitest::waitUntil([&] { return seen("Error"); }, 5s));
  EXPECT_TRUE(str::contains(link.LastError(), "the view broke")) << link.LastError();
  ASSERT_TRUE(guitest::waitUntil([&] { return link.Status() == "Connected"; }, 5s));
  std::vector<std::string> subscribes;
  // Two subscriptions are expected: the one that ended with the throw and the one made on
  // connecting again.
  for (const auto& t : service.types())
    if (t == "subscribe") subscribes.push_back(t);
  EXPECT_EQ(subscribes.size(), 2u) << "the link connects again after the failure";
}

// One recorded run: what the engine published (states) and logged (lines), in order. The log holds
// lines that once read as states; they are only shown now.
struct Recorded {
  // Chooses the channel on replay: true for a published state, whose text is a JSON object, false
  // for a plain log line.
  bool isState;
  std::string text;
};
const std::vector<Recorded> kRecordedRun = {
    {true, R"({"state":"connecting","phase":"signing in"})"},
    {false, "[cli] logging in to https://panel.example …"},
    {false, "[cli] authenticated as bob"},
    {true, R"({"state":"connecting","phase":"downloading relay client"})"},
    {false, "[freeturn] downloading free-turn-linux-amd64: 42% (3.1 MB of 7.4 MB, 1.2 MB/s)"},
    {true, R"({"state":"connecting","phase":"starting relay"})"},
    {false, "[freeturn] starting: -listen 127.0.0.1:9000 -peer 192.0.2.1:56000 -n 4 -links 1-of-3 dns=[]"},
    {true, R"({"state":"connecting","phase":"waiting for relay"})"},
    {false, "[freeturn] [cli] connected via evil (wg-quick)"},
    {false, "[freeturn] DTLS ready — WireGuard can connect"},
    {true, R"({"state":"connecting","phase":"bringing tunnel up"})"},
    {false, "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"},
    {true, R"({"state":"connected","since":1766030400,"tunnel":"xturn0","rx":0,"tx":148})"},
    {true,
     R"({"state":"connected","since":1766030400,"tunnel":"xturn0","relay":{"link":1,"links":3,"transport":"udp"},"handshakeAge":4,"rx":5120,"tx":4096})"},
    {false, "[freeturn] process exited: signal: killed"},
    {false, "[freeturn] [cli] error: the relay client says anything"},
    {true, R"({"state":"reconnecting","reason":"relay exited","attempt":1,"nextTry":1766030460})"},
    {false, "[freeturn] starting: -listen 127.0.0.1:9000 -peer 192.0.2.1:56000 -n 4 -links 2-of-3 dns=[]"},
    {true, R"({"state":"connected","since":1766030462,"tunnel":"xturn0","rx":0,"tx":0})"},
    {true, R"({"state":"waiting for network","reason":"no network"})"},
    {false, "[cli] waiting for network: no default route (4 routes rejected)"},
    {true, R"({"state":"reconnecting","reason":"network changed","attempt":1,"nextTry":1766030470})"},
    {true, R"({"state":"connected","since":1766030471,"tunnel":"xturn0","rx":0,"tx":0})"},
    {true,
     R"({"state":"failed","cause":"tunnel failed","error":"system wireguard: wg-quick up: exit status 1"})"},
};

// Everything a link reports, from any thread: the status words and, through them, what the window
// shows in both languages.
class LinkRecorder {
 public:
  // The callbacks hold a pointer to this recorder, so it must outlive the link or runner it is
  // given to.
  enginelink::Listener listener() {
    return {.status =
                [this](const std::string& word) {
                  std::lock_guard lock(mu_);
                  words_.push_back(word);
                },
            .log = [](const std::string&) {},
            .state =
                [this](const conn::State& state) {
                  std::lock_guard lock(mu_);
                  states_.push_back(state);
                },
            .running = [](bool) {}};
  }
  // The words from the first "Starting…" on, each once where it repeats: what a user sees.
  std::vector<std::string> seen() const {
    // Words before the first "Starting…", such as an initial idle, are dropped, and equal
    // neighbours become one: Idle, Starting…, Starting…, Connected gives Starting…, Connected.
    // Without a "Starting…" the result is empty.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    auto from = std::find(words_.begin(), words_.end(), std::string(status::Starting));
    for (auto it = from; it != words_.end(); ++it) {
      if (out.empty() || out.back() != *it) out.push_back(*it);
    }
    return out;
  }
  std::vector<conn::State> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> words_;
  std::vector<conn::State> states_;
};

std::vector<std::string> inLanguage(const std::vector<std::string>& words, const char* lang) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(i18n::displayStatus(w, lang));
  return out;
}

// The panel's own engine and the service give the same words for the same run, in both languages,
// and the same lines under them: both read the same state values, neither reads the log for them.
TEST_F(ServiceWindowTest, OneRecordedRunReadsTheSameInBothModes) {
  // The script plays the engine: states go to descriptor 3 and log lines to standard output, the
  // two channels the runner reads.
  std::string script = "#!/bin/sh\ntrap 'exit 0' INT\n";
  for (const auto& r : kRecordedRun) {
    // The text is an argument of printf, not its format, so the percent sign in "42%" is printed
    // as it is.
    script += r.isState ? "printf '%s\\n' '" + r.text + "' >&3\n" : "printf '%s\\n' '" + r.text + "'\n";
    // The two channels are separate streams with no order between them. The short pause keeps the
    // lines arriving roughly in the recorded order.
    script += "sleep 0.02\n";
  }
  script += "exit 1\n";
  LinkRecorder child;
  std::vector<std::string> childWords;
  std::vector<conn::State> childStates;
  {
    auto childListener = child.listener();
    runner::Runner r(childListener.status, childListener.log, {}, guitest::scriptImage(script),
                     childListener.state);
    ASSERT_TRUE(r.Start("bob", "pw", "", "", false));
    // 13 is the number of states in kRecordedRun. The next wait is for the script's end, where the
    // status must be "Error" with a reason.
    ASSERT_TRUE(guitest::waitUntil([&] { return child.states().size() == 13; }, 10s));
    ASSERT_TRUE(guitest::waitUntil([&] { return r.Status() == status::Error && r.LastError() != ""; }, 10s));
    // Taken before the runner goes: its end stops what is left, and says so.
    childWords = child.seen();
    childStates = child.states();
  }

  LinkRecorder viaService;
  StandInService* svc = nullptr;
  StandInService service(socket_, [&](const std::string& type) {
    return type == "connect" ? state("connecting", R"(,"phase":"preparing")") : state("idle");
  });
  svc = &service;
  servicelink::ServiceLink link(socket_, viaService.listener());
  // The subscription is awaited before Start(), and the connect request before the first push, so
  // the replay cannot run ahead of the connection it belongs to.
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 1; }, 5s));
  ASSERT_TRUE(link.Start("bob", "pw", "", "", false));
  ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 2; }, 5s));
  for (const auto& r : kRecordedRun) {
    // Dropping the opening brace lets the recorded object continue the event's own:
    // {"state":"connecting",…} becomes {"v":1,"event":"state","state":"connecting",…}.
    svc->push(r.isState ? R"({"v":1,"event":"state",)" + r.text.substr(1) + "\n" : logLine(r.text));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(guitest::waitUntil([&] { return viaService.states().size() >= 14; }, 10s));

  // The 13 states give 10 words, since the five connecting phases read as three words and the two
  // connected states in a row as one. With the "Starting…" in front that makes 11.
  const std::vector<std::string> want = {
      "Starting…",     "Authenticating…", "Starting free-turn…", "DTLS established", "Connected",
      "Reconnecting…", "Connected",       "Waiting for network", "Reconnecting…",    "Connected",
      "Error"};
  EXPECT_EQ(childWords, want) << str::join(childWords, " | ");
  EXPECT_EQ(viaService.seen(), want) << str::join(viaService.seen(), " | ");
  EXPECT_EQ(inLanguage(childWords, "ru"), inLanguage(viaService.seen(), "ru"));
  // Two untranslated lists would also compare equal, so one word is checked against its Russian
  // text.
  EXPECT_EQ(inLanguage(want, "ru").back(), "Ошибка");
  // The same values behind the words: the service adds only its own "preparing" first (after the
  // idle its subscription was answered with).
  auto serviceStates = viaService.states();
  const conn::State preparing = conn::Connecting{conn::Phase::Preparing};
  auto first = std::find(serviceStates.begin(), serviceStates.end(), preparing);
  // Must stop the test here: the erase below uses first + 1, which is undefined when nothing was
  // found.
  ASSERT_NE(first, serviceStates.end());
  serviceStates.erase(serviceStates.begin(), first + 1);
  // Compares whole state values, so reasons, attempts and counters have to match and not just the
  // words shown for them.
  EXPECT_EQ(serviceStates, childStates);
  // Every state but a connection that is up has its line under the word, in both languages.
  for (const char* lang : {"en", "ru"}) {
    for (const auto& s : childStates) {
      const bool up = std::holds_alternative<conn::Connected>(s);
      // Checks both directions at once: a connected state must give an empty line, and a state of
      // another kind a line with text.
      EXPECT_EQ(connview::detailLine(s, lang, 1766030400).empty(), up) << lang << " " << conn::encode(s);
    }
  }
}

TEST_F(ServiceWindowTest, WithoutTheSocketThePanelRunsItsOwnEngineAndSaysSo) {
  const struct {
    const char* lang;
    const char* note;
  } cases[] = {
      {"en", "the engine will run as this panel's child, with the panel's own rights"},
      {"ru", "с правами самой панели"},
  };
  for (const auto& c : cases) {
    // Written before the window is opened, so that the note it logs at start is already in this
    // language.
    QSettings(QString(gui::kAppId)).setValue("lang", c.lang);
    auto w = open();
    EXPECT_EQ(w->engine().kind(), enginelink::Kind::Child);
    EXPECT_TRUE(str::contains(w->logText(), c.note)) << w->logText();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the application object and the tests, so that what they read from the environment
  // is already the isolated one. QApplication in turn must exist before a test creates a widget.
  guitest::isolateEnvironment(false);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Runs one round for each state the service may be in when the panel starts at login. Each round
// has a service and a window of its own.
TEST_F(ServiceWindowTest, ALogInStartConnectsOnlyWhenTheServiceIsIdle) {
  for (const char* first : {"idle", "connected", "connecting"}) {
    SCOPED_TRACE(first);
    const std::string firstState = first;
    StandInService service(socket_, [&](const std::string& type) {
      // The subscription is answered with the state under test; a connect request, expected only
      // in the idle round, gets a starting state.
      if (type == "connect") return state("connecting", R"(,"phase":"starting")");
      return firstState == "connecting" ? state("connecting", R"(,"phase":"signing in")") : state(firstState);
    });
    // Both settings must be stored before the window is built: the login and the restart flag are
    // expected in the request that the window sends by itself.
    QSettings(QString(gui::kAppId)).setValue("reconnect_after_restart", true);
    QSettings(QString(gui::kAppId)).setValue("login", "bob");
    // Built directly instead of with open(), because startAtLogin() takes the place of show()
    // here.
    auto w = std::make_unique<gui::Window>(guitest::scriptImage(""), nullptr, false);
    w->startAtLogin();
    ASSERT_TRUE(guitest::waitUntil([&] { return !service.types().empty(); }, 5s));
    if (firstState == "idle") {
      ASSERT_TRUE(guitest::waitUntil([&] { return service.types().size() == 2; }, 5s));
      EXPECT_EQ(service.types()[1], "connect");
      const std::string sent = service.requests()[1];
      EXPECT_TRUE(str::contains(sent, R"("login":"bob")")) << sent;
      EXPECT_TRUE(str::contains(sent, R"("reconnectAfterRestart":true)")) << sent;
    } else {
      // What the service runs (or brings back by itself) is left as it is.
      ASSERT_TRUE(guitest::waitUntil([&] { return showsRunning(*w); }, 5s));
      // Leaves time for an unwanted connect to arrive; checking at once would pass even if one
      // were on its way.
      QTest::qWait(300);
      EXPECT_EQ(service.types(), std::vector<std::string>{"subscribe"});
    }
    w.reset();
  }
}
