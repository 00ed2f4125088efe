// Sign-in and key choice: the choice rules in-process, the three modes as the engine runs them
// against the panel emulator (fake wg-quick on PATH, a data directory of the test's own).
#include "app/signin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "app/prepare.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "keycache/keycache.h"
#include "session/session.h"
#include "support/emulator.h"
#include "support/testing.h"

namespace {

using testing_support::logMessages;
using testing_support::readFile;
using testing_support::runEngine;
using testing_support::ScopedEnv;
using testing_support::writeFile;

// Builds a key with the fields the choice rules look at; the service type and the frozen flag are
// the same for each key made here.
panel::Key key(int64_t id, std::string name, std::string vpn = "", std::string service = "") {
  return panel::Key{id, std::move(name), std::move(vpn), std::move(service), "wg-turn", false};
}

TEST(PickKey, Table) {
  // The order of this list is part of the test: where several keys match, the earlier one is
  // expected. The ids and names also overlap on purpose, as 12 is the id of "Beta" and the name of
  // the key with id 3.
  const std::vector<panel::Key> keys = {
      key(1, "svc:alpha", "Alpha VPN"),  // a weak match for "alpha" that comes first
      key(2, "alpha"),
      key(12, "Beta", "beta-vpn"),
      key(3, "12"),
      key(4, "other:Gamma"),
      key(5, "delta-long"),
      key(-7, "negative"),
  };
  struct Case {
    std::string want;
    int64_t id;         // the chosen key's id
    std::string error;  // or the error, before the list of the keys there are
  };
  // Appended to each expected error below, so a failed choice must list the keys on offer in list
  // order, with a negative id printed as it is.
  const std::string onOffer =
      " (keys: \"svc:alpha\" id 1, \"alpha\" id 2, \"Beta\" id 12, \"12\" id 3, \"other:Gamma\" id 4, "
      "\"delta-long\" id 5, \"negative\" id -7)";
  // A wanted text that reads as a 64-bit number is looked up as an id, so "99" fails with "key id
  // 99". The twenty-digit number does not fit in 64 bits and is treated as a name, hence the
  // quoted form of its error. Blank text takes the first key, and names are compared without
  // regard to case.
  const std::vector<Case> cases = {
      {"", 1, ""},
      {"  ", 1, ""},
      {"12", 12, ""},  // an id wins over a key named "12"
      {" +12 ", 12, ""},
      {"-7", -7, ""},
      {"99", 0, "key id 99 not found among WireGuard-Turn keys"},
      {"99999999999999999999", 0, "key \"99999999999999999999\" not found among WireGuard-Turn keys"},
      {"alpha", 1, ""},  // list order beats the exact name further down
      {"SVC:ALPHA", 1, ""},
      {"beta", 12, ""},
      {"BETA-VPN", 12, ""},
      {"any:BETA-vpn", 12, ""},  // name part equals the VPN name
      {"gamma", 4, ""},
      {"x:gamma", 4, ""},  // name part as the end of a name after ":"
      {"delta", 0, "key \"delta\" not found among WireGuard-Turn keys"},  // a prefix is no match
      {":alpha", 0, "key \":alpha\" not found among WireGuard-Turn keys"},
  };
  for (const auto& c : cases) {
    auto got = app::pickKey(keys, c.want);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.want << ": " << got.error().message();
      EXPECT_EQ(got->ID, c.id) << c.want;
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message(), c.error + onOffer);
    }
  }
  // A long list is cut short.
  std::vector<panel::Key> many;
  // Twelve keys are two more than the error lists, so the text must name k1 to k10 and then count
  // the remaining 2.
  for (int i = 1; i <= 12; ++i) many.push_back(key(i, "k" + std::to_string(i)));
  auto missing = app::pickKey(many, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(str::endsWith(missing.error().message(), "\"k10\" id 10 and 2 more)"))
      << missing.error().message();
}

TEST(ServiceName, Table) {
  struct Case {
    std::string flag;
    panel::Key key;
    std::string keyFlag;
    std::string want;
  };
  // The rows walk down the order of precedence: the flag, the key's own service, the part of the
  // key's name before the colon, then the same part of the wanted key text. Blank values count as
  // not given. In the last row ":lead" has nothing before its colon and "d" has no colon, so the
  // service stays empty.
  const std::vector<Case> cases = {
      {" flag ", key(1, "a:b", "", "svc"), "c:d", "flag"},
      {"", key(1, "a:b", "", " svc "), "c:d", "svc"},
      {"", key(1, "a:b"), "c:d", "a"},
      {"", key(1, "plain"), "c:d", "c"},
      {"", key(1, "plain"), "", ""},
      {"  ", key(1, ":lead"), "d", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::serviceFor(c.flag, c.key, c.keyFlag), c.want) << c.key.Name;
}

TEST(ResolveOfflineKey, CachesOnly) {
  files::TempDir dir;
  auto none = app::resolveOfflineKey(dir.path(), " ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no key specified and no last-tunnel cache");

  auto missing = app::resolveOfflineKey(dir.path(), "svc:x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no cached conf for key \"svc:x\" — connect once online with -login/-password");

  // A configuration cached directly under the wanted text: a key made up from it.
  ASSERT_TRUE(keycache::SaveConfig(dir.path(), "svc:name", "conf-1"));  // caches are read unchecked here
  // The wanted text is trimmed before the lookup, so the padded form finds what was saved under
  // "svc:name".
  auto direct = app::resolveOfflineKey(dir.path(), " svc:name ");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->conf, "conf-1");
  // With no key list to consult, the id is 0 and the service is taken from the part of the name
  // before the colon.
  EXPECT_EQ(direct->key, (panel::Key{0, "svc:name", "", "svc", "", false}));

  // Through the cached list, whoever it belongs to.
  ASSERT_TRUE(keycache::SaveKeys(dir.path(), "someone", {key(5, "wg-turn:home", "Home", "wg-turn")}));
  ASSERT_TRUE(keycache::SaveConfig(dir.path(), "wg-turn:home", "conf-2"));
  // "HOME" has no configuration cached under that text. It is matched against the cached list
  // first, and the configuration is then read under the matched key's full name, "wg-turn:home".
  auto listed = app::resolveOfflineKey(dir.path(), "HOME");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->conf, "conf-2");
  EXPECT_EQ(listed->key.ID, 5);

  // No key given: the last tunnel's.
  ASSERT_TRUE(keycache::SaveLast(dir.path(), "", "5", ""));
  // The last tunnel was recorded as "5", which goes through the same lookup as a wanted key: it is
  // read as an id, finds key 5 in the cached list, and yields that key's name.
  auto last = app::resolveOfflineKey(dir.path(), "");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->key.Name, "wg-turn:home");
}

TEST(RelayConfigURL, SettingOrAPIBase) {
  // The setting, once trimmed, replaces the whole address, so the API base passed in has no effect
  // while it is set.
  ScopedEnv env("ZEPRA_XTURN_CONFIG_URL", "  https://cfg.example/x  ");
  EXPECT_EQ(app::relayConfigURL("https://a"), "https://cfg.example/x");
  env.set("ZEPRA_XTURN_CONFIG_URL", " ");
  EXPECT_EQ(app::relayConfigURL("https://a//"), "https://a/api/r-eruz/config");
  EXPECT_EQ(app::relayConfigURL("https://a"), "https://a/api/r-eruz/config");
}

// ---- the engine against the emulator ----

const char* kToken = "xturn-build-token-0123456789";  // 26+ characters, like the real one
// Holds the two parts a configuration must have to pass the engine's check: an [Interface] section
// with a PrivateKey, and a [Peer] section. Tests compare the cached copy with this text byte for
// byte.
const char* kConf = "[Interface]\nPrivateKey = a2V5\n[Peer]\nPublicKey = cHVi\nEndpoint = 192.0.2.1:51820\n";
// Has no Endpoint, and a run with it still gets as far as the relay client, so the shape check
// does not ask for one.
const char* kWorkConf = "[Interface]\n# work\nPrivateKey = d29yaw==\n[Peer]\nPublicKey = cHVi\n";

// Runs the real engine binary against an emulated panel. Each test starts with a fresh temporary
// directory and emulator, but the data directory inside it lasts through the test, so a first
// successful run fills the session and caches that later runs fall back on. Tests steer the panel
// through setPanel and setFault, start the engine with run, and judge it by its messages, the
// requests the emulator recorded and the files left behind.
class SignInRun : public ::testing::Test {
 protected:
  // The data directory is left out on purpose: whether and when the engine makes it is itself
  // under test.
  void SetUp() override {
    ASSERT_TRUE(files::mkdirAll(tmp / "bin", 0755));
    ASSERT_TRUE(files::mkdirAll(tmp / "home", 0755));
    testing_support::writeScript(tmp / "bin/wg-quick", "exit 0");
    // Leak protection looks for its tool before anything starts; these runs end before it is used.
    testing_support::writeScript(tmp / "bin/nft", "exit 1");
    setPanel(defaultPanel());
  }

  // Two accounts cover the main paths: alice has two keys, and bob has none, which is a successful
  // sign-in that still cannot go on.
  static jsonx::Json defaultPanel() {
    jsonx::Json keys = jsonx::Json::array();
    keys.push_back({{"id", 1},
                    {"name", "wg-turn:home"},
                    {"vpn_name", "Home"},
                    {"service_name", "wg-turn"},
                    {"service_type", "wireguard-turn"},
                    {"frozen", false}});
    // The empty service name together with a name that has no colon leaves nothing to derive a
    // service from. Runs with this key therefore log no R-ERUZ line and fetch the relay settings
    // without a service_name query.
    keys.push_back({{"id", 2},
                    {"name", "work"},
                    {"vpn_name", "Work"},
                    {"service_name", ""},
                    {"service_type", "wg-turn"},
                    {"frozen", false}});
    return {
        {"accounts",
         {{{"login", "alice"}, {"password", "pw"}, {"token", "tok-alice"}, {"keys", keys}},
          {{"login", "bob"}, {"password", "pw-bob"}, {"token", "tok-bob"}, {"keys", jsonx::Json::array()}}}},
        {"key_configs", {{"wg-turn:home", kConf}, {"work", kWorkConf}}},
        {"xturn_token", kToken},
        {"xturn",
         {{"host", "198.51.100.9:3478"}, {"vk_call_links", {"https://vk.invalid/call/1"}}, {"threads", 4}}},
    };
  }

  // Replaces the whole configuration, so faults added earlier through setFault are gone
  // afterwards.
  void setPanel(jsonx::Json config) {
    panelConfig = std::move(config);
    emu.setConfig(panelConfig);
  }
  // Faults add up until setPanel is called, and a second fault for the same route text replaces
  // the first. A route is written either as a bare path or with its method in front. One set for
  // "GET /api/client/keys" does not touch the download paths below it, as the key listing test
  // relies on.
  void setFault(const std::string& route, jsonx::Json fault) {
    panelConfig["faults"][route] = std::move(fault);
    emu.setConfig(panelConfig);
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // The stubs' directory comes first on PATH, so the engine finds the fake wg-quick before an
    // installed one. The empty entries blank out data directory, relay address and proxy settings
    // that the machine running the tests may have, which could otherwise send a run to real data
    // or through a proxy.
    std::vector<std::string> e = {"PATH=" + (tmp / "bin") + ":/usr/bin:/bin",
                                  "HOME=" + (tmp / "home"),
                                  "ZEPRA_TUNLET_DATA_DIR=",
                                  "ZEPRA_DATA_DIR=",
                                  "SSL_CERT_FILE=" + emu.caPath(),
                                  "ZEPRA_XTURN_CONFIG_URL=",
                                  std::string("ZEPRA_XTURN_TOKEN=") + kToken,
                                  "HTTPS_PROXY=",
                                  "https_proxy=",
                                  "ALL_PROXY=",
                                  "all_proxy="};
    // Extra entries go last because a test may repeat a name from the list above, as the token
    // test does with ZEPRA_XTURN_CONFIG_URL, and counts on its own value taking effect.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Runs the engine with -api and -data-dir added; keeps its messages from the data-dir line on.
  std::vector<std::string> run(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                               const std::string& input = "") {
    // The relay client is named as a path that does not exist, so a run that gets through sign-in
    // stops there with status 1. Status 1 therefore does not mean by itself that signing in
    // failed; the last message tells the two apart.
    args.insert(args.end(), {"-api", emu.baseURL(), "-data-dir", data(), "-freeturn", kNoRelayClient});
    last = runEngine(args, env(std::move(extraEnv)), input);
    std::vector<std::string> lines;
    bool started = false;
    // The flag is raised after the line has been looked at, so the start line itself is left out
    // along with what came before it. The line about TLS roots is dropped too, which lets tests
    // compare the rest as an exact list.
    for (auto& line : logMessages(last.out)) {
      if (started && !str::startsWith(line, "[cli] TLS roots")) lines.push_back(line);
      if (str::startsWith(line, "[cli] zepra-tunlet ")) started = true;
    }
    // Sitting in the shared helper, the check covers both output streams of each run made through
    // it, including runs whose test is about something else.
    EXPECT_EQ(last.out.find(kToken), std::string::npos) << "the build token must never be logged";
    EXPECT_EQ(last.err.find(kToken), std::string::npos);
    return lines;
  }

  std::string data() const { return tmp / "data"; }
  std::string fatalLine(const std::string& text) const { return "[cli] error: " + text; }
  // The two flags move independently. With a failed key listing but a fresh download the run
  // reports offline=true cache=false; once the configuration itself comes from the cache both are
  // true. Relay settings taken from the cache after a failed fetch change neither.
  std::string summary(bool offline, bool cache, const std::string& listen = "127.0.0.1:9000") const {
    return "[cli] xturn peer=198.51.100.9:3478 listen=" + listen +
           " threads=4 offline=" + (offline ? "true" : "false") + " cache=" + (cache ? "true" : "false");
  }
  // The run goes on past sign-in to the relay client, which these tests name as missing: the
  // first thing after the relay configuration is then this one fatal line.
  static constexpr const char* kNoRelayClient = "/nonexistent/relay-client";
  static std::string relayClientMissing() {
    return std::string("[cli] error: free-turn binary: freeturn binary not found: ") + kNoRelayClient;
  }

  // The paths of the requests the emulator saw, "METHOD /path".
  std::vector<std::string> requestPaths() const {
    std::vector<std::string> out;
    for (const auto& r : emu.requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  // The requests in order up to the key's choice; the key's configuration and its relay settings
  // go out together after it, in either order, so they are sorted.
  std::vector<std::string> requestPathsThenTogether(size_t sequential) const {
    // With `sequential` 2, the first two requests keep their order and the rest are sorted, which
    // puts the key download before the relay settings as "/api/client" sorts before "/api/r-eruz".
    // The size test keeps the start of the sort inside the list when fewer requests arrived.
    auto paths = requestPaths();
    if (paths.size() > sequential) std::sort(paths.begin() + sequential, paths.end());
    return paths;
  }

  // The query of the (one) request for `path`.
  std::string queryOf(const std::string& path) const {
    for (const auto& r : emu.requests())
      if (r["path"].get<std::string>() == path) return r["query"].get<std::string>();
    // An empty string would be ambiguous, since a request without a query gives one as well. The
    // marker makes a request that was never sent show up as such in the failed comparison.
    return "<no request for " + path + ">";
  }

  // Leaves a valid session, both key caches, the relay settings and the last tunnel behind,
  // although the run itself ends with status 1 at the missing relay client. The recorded requests
  // are cleared so that the test sees only those of its own runs.
  void signInOnce() {
    run({"-login", "alice", "-password", "pw"});
    ASSERT_EQ(last.status, 1);
    emu.clearRequests();
  }

  // Runs the engine, sends SIGINT once the emulator has seen its first request, and returns its
  // output; the run must end with status 0.
  std::string interruptAfterFirstRequest(std::vector<std::string> args) {
    // The engine is spawned directly here because run returns only after the engine has ended, too
    // late to send a signal. No relay client is named, as these runs are meant to stop while a
    // sign-in request is still waiting.
    args.insert(args.begin(), testing_support::engineBinary());
    args.insert(args.end(), {"-api", emu.baseURL(), "-data-dir", data()});
    proc::Options opts;
    opts.argv = args;
    opts.env = proc::environWith(env());
    opts.out = proc::Output::Pipe;
    auto child = proc::spawn(opts);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return "";
    }
    std::string out;
    // The pipe is drained while the engine runs, since a full pipe would block its writes and keep
    // it from ending. The thread writes `out`, so this function must not read it before the join.
    std::thread reader([&] { out = proc::readAll((*child)->outputFd()); });
    // Waits up to 200 times 50 ms, or 10 seconds, for the first request. Signalling earlier could
    // hit the engine before it has begun to sign in and would test something else.
    for (int i = 0; i < 200 && emu.requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(emu.requests().empty()) << "no request arrived";
    (*child)->signal(SIGINT);
    auto status = (*child)->waitFor(std::chrono::seconds(20));
    // An engine that ignored the interrupt has to be killed here: the reader returns only once the
    // output is closed, and without the kill the join below could wait for as long as the engine
    // lives.
    if (!status) (*child)->signal(SIGKILL);
    reader.join();
    EXPECT_TRUE(status && status->code == 0) << out;
    return out;
  }

  files::TempDir tmp{"signin"};
  testing_support::PanelEmulator emu;
  jsonx::Json panelConfig;
  // Holds the latest run only; its status and raw output must be checked before the next call to
  // run replaces them.
  testing_support::EngineRun last;
};

TEST_F(SignInRun, FreshLoginPicksTheFirstKeyAndStoresEverything) {
  // The padding shows that both values are trimmed before use. The account is then reported as
  // "alice", the panel's spelling, not the one typed.
  auto lines = run({"-login", " Alice ", "-password", "  pw  "});
  EXPECT_EQ(last.status, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] logging in to " + emu.baseURL() + " …",
                       "[cli] login ok; session saved",
                       "[cli] authenticated as alice",
                       "[cli] using key name=\"wg-turn:home\" id=1 service=\"wg-turn\"",
                       "[cli] key conf downloaded and cached",
                       "[cli] R-ERUZ service=\"wg-turn\"",
                       summary(false, false),
                       relayClientMissing(),
                   }));
  // Signing in and listing the keys must happen in this order, as the listing needs the token and
  // the choice needs the list. Only the last two requests may overlap.
  EXPECT_EQ(
      requestPathsThenTogether(2),
      (std::vector<std::string>{"POST /api/client/login", "GET /api/client/keys",
                                "GET /api/client/keys/wg-turn:home/download", "GET /api/r-eruz/config"}));
  auto requests = emu.requests();
  EXPECT_EQ(jsonx::parse(requests[0]["body"].get<std::string>()).value(),
            (jsonx::Json{{"login", "Alice"}, {"password", "pw"}}))
      << "the password is used trimmed";
  EXPECT_EQ(queryOf("/api/r-eruz/config"), "service_name=wg-turn");

  auto saved = session::Load(data());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Token, "tok-alice");
  EXPECT_EQ((*saved)->Login, "alice");
  EXPECT_EQ((*saved)->APIBase, emu.baseURL());
  EXPECT_EQ(keycache::LoadConfig(data(), "wg-turn:home"), kConf);
  // The cached list is found for another spelling of the login, so its owner is compared without
  // regard to case.
  EXPECT_TRUE(keycache::LoadKeys(data(), "ALICE"));
  EXPECT_TRUE(xturn::LoadCached(data(), "wg-turn"));
  auto lastTunnel = keycache::LoadLast(data());
  ASSERT_TRUE(lastTunnel);
  EXPECT_EQ(lastTunnel->KeyName, "wg-turn:home");
  EXPECT_EQ(lastTunnel->ServiceName, "wg-turn");
  // The last tunnel keeps the login as typed, once trimmed, whereas the session saved above has
  // the panel's spelling.
  EXPECT_EQ(lastTunnel->Login, "Alice");
}

TEST_F(SignInRun, SavedSessionIsReusedForTheSameLoginInOtherCase) {
  signInOnce();
  // No password is given, so the run can succeed only through the saved session. The spaces around
  // the listen address must be gone from the summary line.
  auto lines = run({"-login", "ALICE", "-key", "work", "-listen", " 127.0.0.2:9100 "});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] trying cached session for ALICE …",
                       "[cli] cached session ok",
                       "[cli] authenticated as alice",
                       "[cli] using key name=\"work\" id=2 service=\"\"",
                       "[cli] key conf downloaded and cached",
                       summary(false, false, "127.0.0.2:9100"),
                       relayClientMissing(),
                   }));
  EXPECT_EQ(requestPathsThenTogether(2),
            (std::vector<std::string>{"GET /api/client/auth/check", "GET /api/client/keys",
                                      "GET /api/client/keys/work/download", "GET /api/r-eruz/config"}));
  EXPECT_EQ(queryOf("/api/r-eruz/config"), "") << "no service: the URL goes unchanged";
}

TEST_F(SignInRun, PasswordAloneUsesTheSavedLogin) {
  signInOnce();
  // The wrong password does no harm because it is never tried: the saved session is checked first,
  // and once the panel accepts it no login request is needed.
  auto lines = run({"-password", "wrong"});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[cli] using last session login \"alice\"");
  EXPECT_EQ(lines[1], "[cli] trying cached session for alice …");
  EXPECT_EQ(lines[2], "[cli] cached session ok");
}

TEST_F(SignInRun, PasswordFromStandardInputIsTrimmedLikeTheFlag) {
  // Only the first line counts, and the carriage return goes together with the spaces. The
  // password in the request body must therefore be exactly "pw", with nothing of the second line.
  auto lines = run({"-login", "alice", "-password-stdin"}, {}, "  pw \r\nignored\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[cli] login ok; session saved");
  auto body = jsonx::parse(emu.requests().at(0)["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["password"], "pw");
  EXPECT_EQ(last.out.find("pw "), std::string::npos);
}

TEST_F(SignInRun, AuthFatalTexts) {
  // No session has been saved yet, so there is no earlier login to fill in for the absent one.
  auto noLogin = run({"-password", "pw"});
  EXPECT_EQ(noLogin, (std::vector<std::string>{fatalLine("auth: login required")}));
  EXPECT_EQ(last.status, 1);

  signInOnce();
  // The saved session belongs to alice, so it is of no use for bob, and without a password the run
  // ends before it sends anything.
  auto otherAccount = run({"-login", "bob"});
  EXPECT_EQ(
      otherAccount,
      (std::vector<std::string>{fatalLine("auth: password required (no valid cached session for \"bob\")")}));
  EXPECT_TRUE(files::exists(data() + "/session.json")) << "another account's run leaves the session alone";

  auto rejected = run({"-login", "carol", "-password", "x"});
  EXPECT_EQ(rejected, (std::vector<std::string>{"[cli] logging in to " + emu.baseURL() + " …",
                                                fatalLine("auth: invalid login or password")}));

  // Signing in succeeds here and saves bob's session in place of alice's, which is why the runs
  // below give alice's password again.
  auto noKeys = run({"-login", "bob", "-password", "pw-bob"});
  ASSERT_FALSE(noKeys.empty());
  EXPECT_EQ(noKeys.back(), fatalLine("no active WireGuard-Turn keys on this account"));

  const std::string onOffer = " (keys: \"wg-turn:home\" id 1, \"work\" id 2)";
  // Numeric text is reported as an id and other text as a quoted name, the same split that pickKey
  // makes. The errors list the keys on the account, so they also show that the listing went
  // through.
  for (auto [want, text] :
       {std::pair{"12", "key id 12 not found among WireGuard-Turn keys" + onOffer},
        std::pair{"nope", "key \"nope\" not found among WireGuard-Turn keys" + onOffer}}) {
    auto lines = run({"-login", "alice", "-password", "pw", "-key", want});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fatalLine(text));
  }
}

TEST_F(SignInRun, ExpiredSessionIsClearedAndNeedsThePassword) {
  // The token is one the panel does not know, but the API base recorded with it is the right one.
  // The engine therefore does send it for a check, and the panel's refusal is what removes the
  // session.
  ASSERT_TRUE(session::Save(data(), "stale-token", "Alice", emu.baseURL()));
  auto lines = run({"-login", "alice"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] trying cached session for alice …",
                       "[cli] cached session expired",
                       fatalLine("auth: password required (no valid cached session for \"alice\")"),
                   }));
  EXPECT_FALSE(files::exists(data() + "/session.json"));
  EXPECT_EQ(requestPaths(), std::vector<std::string>{"GET /api/client/auth/check"});
}

// A saved token goes to the API base that issued it and to no other: a run for another base (or
// a session file that records none) signs in afresh, and the token never leaves this machine.
TEST_F(SignInRun, ASavedTokenIsSentOnlyToTheBaseThatIssuedIt) {
  // The empty issuer stands for a session file that names no base. It is treated like a foreign
  // one, so an unknown origin is no reason to try the token.
  for (const std::string issuer : {"https://elsewhere.invalid", ""}) {
    SCOPED_TRACE(issuer);
    emu.clearRequests();
    // Needed in each round, because the sign-in at the end of the round before has replaced the
    // session with a good one.
    ASSERT_TRUE(session::Save(data(), "tok-of-elsewhere", "alice", issuer));
    const std::string note = "[cli] saved session of alice was issued by " +
                             (issuer.empty() ? std::string("an unrecorded panel") : issuer) +
                             "; it is not sent to " + emu.baseURL();
    auto lines = run({"-login", "alice"});
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  note, fatalLine("auth: password required (no valid cached session for \"alice\")")}));
    EXPECT_TRUE(emu.requests().empty());
    auto kept = session::Load(data());
    ASSERT_TRUE(kept && *kept) << "a session of another panel is not this one's to delete";
    EXPECT_EQ((*kept)->Token, "tok-of-elsewhere");

    // With a password the foreign session does not stand in the way: the note is logged again, a
    // normal login follows, and only its success overwrites the kept session.
    lines = run({"-login", "alice", "-password", "pw"});
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], note);
    EXPECT_EQ(lines[1], "[cli] logging in to " + emu.baseURL() + " …");
    EXPECT_EQ(lines[2], "[cli] login ok; session saved");
    // The whole recorded request is searched, not just its authorization header, so the old token
    // may not turn up in any recorded part of a request.
    for (const auto& r : emu.requests()) {
      EXPECT_EQ(r.dump().find("tok-of-elsewhere"), std::string::npos) << r.dump();
    }
    auto saved = session::Load(data());
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->Token, "tok-alice");
    EXPECT_EQ((*saved)->APIBase, emu.baseURL());
  }
}

// Only the panel's rejection of the token deletes the saved session. A check that got no verdict (a
// reset connection, a failing server, silence) keeps it and says why, and then the run goes on as
// without a session: the password when there is one, else the reason, with no call for a password.
TEST_F(SignInRun, SavedSessionIsKeptWhenTheCheckGetsNoVerdict) {
  struct Case {
    const char* name;
    jsonx::Json fault;
    std::string why;  // the start of the reason given
    std::vector<std::string> waits;
  };
  // A failure of the connection is reported with the method and address in front, while an error
  // status that carries a JSON error is reported with the panel's own text, here "maintenance".
  const std::string check = "GET " + emu.baseURL() + "/api/client/auth/check: ";
  // The last case stays silent for 6 seconds, just past the 5 second mark at which the engine
  // reports that it is still waiting, so exactly one such line is expected.
  const std::vector<Case> cases = {
      {"reset", {{"reset", true}}, check, {}},
      {"503", {{"status", 503}, {"json", {{"error", "maintenance"}}}}, "maintenance", {}},
      {"silence", {{"hang", 6}}, check, {"[cli] signing in: no answer for 5 s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session::Save(data(), "tok-alice", "alice", emu.baseURL()));
    setFault("/api/client/auth/check", c.fault);
    std::vector<std::string> lines;
    for (auto& line : run({"-login", "alice"}))
      if (str::startsWith(line, "[cli]")) lines.push_back(line);  // not the hint under a transport error
    // Three lines are fixed: the attempt, the note that the session is kept, and the fatal error.
    // Waiting lines fall between the first and the last two, so the slice below is empty for three
    // lines and holds one entry for four.
    ASSERT_EQ(lines.size(), 3u + c.waits.size()) << last.out;
    EXPECT_EQ(lines[0], "[cli] trying cached session for alice …");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 2), c.waits);
    EXPECT_TRUE(
        str::startsWith(lines[lines.size() - 2], "[cli] saved session could not be checked (" + c.why))
        << lines[lines.size() - 2];
    EXPECT_TRUE(str::endsWith(lines[lines.size() - 2], "); keeping it")) << lines[lines.size() - 2];
    EXPECT_TRUE(
        str::startsWith(lines.back(), fatalLine("auth: saved session could not be checked: " + c.why)))
        << lines.back();
    EXPECT_EQ(last.status, 1);
    auto kept = session::Load(data());
    ASSERT_TRUE(kept && *kept) << "the session survives a check without a verdict";
    EXPECT_EQ((*kept)->Token, "tok-alice");
  }

  // With the password the run signs in afresh once the check has failed.
  setFault("/api/client/auth/check", {{"status", 503}, {"json", {{"error", "maintenance"}}}});
  auto lines = run({"-login", "alice", "-password", "pw"});
  ASSERT_GE(lines.size(), 4u) << last.out;
  EXPECT_EQ(lines[1], "[cli] saved session could not be checked (maintenance); keeping it");
  EXPECT_EQ(lines[2], "[cli] logging in to " + emu.baseURL() + " …");
  EXPECT_EQ(lines[3], "[cli] login ok; session saved");

  // A rejection is a verdict: the session goes.
  setFault("/api/client/auth/check", {{"status", 401}, {"json", {{"error", "unauthorized"}}}});
  // The session rejected here is the fresh one saved by the sign-in just above, so what counts is
  // the panel's answer and not how old the token is.
  lines = run({"-login", "alice"});
  ASSERT_GE(lines.size(), 2u) << last.out;
  EXPECT_EQ(lines[1], "[cli] cached session expired");
  EXPECT_FALSE(files::exists(data() + "/session.json"));
}

// A run that never keeps anything (its sign-in fails, or its caches are empty) leaves no data
// directory behind; one that signs in makes it at that point.
TEST_F(SignInRun, TheDataDirectoryIsMadeOnlyWhenTheRunFirstKeepsSomething) {
  // The three runs fail at different points: a rejected login, a key looked up in empty caches,
  // and the cache-only mode with nothing cached. None of them has anything worth keeping.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-login", "alice", "-password", "wrong"}, {"-key", "home"}, {"-cache-tunnel"}}) {
    SCOPED_TRACE(args[0]);
    run(args);
    EXPECT_EQ(last.status, 1);
    EXPECT_FALSE(files::exists(data())) << last.out;
  }
  run({"-login", "alice", "-password", "pw"});
  EXPECT_TRUE(files::exists(data() + "/session.json")) << last.out;
}

TEST_F(SignInRun, SignInFailureWithKeyFallsBackToTheOfflineCache) {
  signInOnce();
  (void)session::Clear(data());
  setFault("POST /api/client/login", {{"status", 503}, {"json", {{"error", "maintenance"}}}});
  // "home" is not the key's full name. It has to be found through the cached key list, which is
  // still there because clearing the session leaves the caches alone.
  auto lines = run({"-login", "alice", "-password", "pw", "-key", "home"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] logging in to " + emu.baseURL() + " …",
                       "[cli] auth failed (maintenance); trying offline cache for -key",
                       "[cli] R-ERUZ service=\"wg-turn\"",
                       summary(true, true),
                       relayClientMissing(),
                   }));
  EXPECT_EQ(requestPaths(), (std::vector<std::string>{"POST /api/client/login", "GET /api/r-eruz/config"}))
      << "no key listing after a failed sign-in";

  // Here the fallback fails as well, and the error shown is the first one, the reason for the
  // failed login, since that is what the user can act on.
  auto uncached = run({"-login", "alice", "-password", "pw", "-key", "elsewhere"});
  ASSERT_FALSE(uncached.empty());
  EXPECT_EQ(uncached.back(), fatalLine("auth: maintenance")) << "the offline lookup's own error is not shown";
}

// A panel that takes every request and never answers: the session check and the login together
// give up within the sign-in's limit (here 4 s, against 30 s of silence each), then the caches
// carry the run as for any failed sign-in.
TEST_F(SignInRun, ASilentPanelCostsTheSignInLimitInTotalThenTheCaches) {
  signInOnce();
  setFault("/api/client/auth/check", {{"hang", 30}});
  setFault("POST /api/client/login", {{"hang", 30}});
  const auto start = std::chrono::steady_clock::now();
  // The 4 seconds cover the check and the login together. Each would be silent for 30 seconds, so
  // a run that waited for either in full would miss the 12 second bound, which leaves room for
  // starting the engine and fetching the relay settings.
  auto lines = run({"-login", "alice", "-password", "pw", "-key", "home"}, {"ZEPRA_SIGNIN_TIMEOUT=4"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(12)) << last.out;
  std::vector<std::string> cli;
  // How many waiting lines appear depends on timing, so they are taken out before the others are
  // compared by position.
  for (const auto& line : lines) {
    if (!str::contains(line, ": no answer for ")) cli.push_back(line);
  }
  ASSERT_GE(cli.size(), 5u) << last.out;
  EXPECT_EQ(cli[0], "[cli] trying cached session for alice …");
  EXPECT_TRUE(str::startsWith(cli[1], "[cli] saved session could not be checked (")) << cli[1];
  EXPECT_EQ(cli[2], "[cli] logging in to " + emu.baseURL() + " …");
  EXPECT_TRUE(str::startsWith(cli[3], "[cli] auth failed (POST " + emu.baseURL() + "/api/client/login: "))
      << cli[3];
  EXPECT_TRUE(str::contains(last.out, "; trying offline cache for -key")) << last.out;
  EXPECT_EQ(cli.back(), relayClientMissing()) << "the run went on from the cached key";
  // Both were asked: the check did not take the login's time.
  EXPECT_EQ(requestPaths(), (std::vector<std::string>{"GET /api/client/auth/check", "POST /api/client/login",
                                                      "GET /api/r-eruz/config"}));
}

TEST_F(SignInRun, KeyListingFailureUsesTheCachedList) {
  signInOnce();
  setFault("GET /api/client/keys", {{"status", 500}, {"body", "boom"}});
  // Only the listing fails. The key is chosen from the cached list and its configuration is then
  // downloaded as usual, which is why the summary shows offline=true but cache=false.
  auto lines = run({"-login", "alice", "-key", "work"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] trying cached session for alice …",
                       "[cli] cached session ok",
                       "[cli] authenticated as alice",
                       "[cli] keys API failed (HTTP 500: boom); using cached key list",
                       "[cli] using key name=\"work\" id=2 service=\"\"",
                       "[cli] key conf downloaded and cached",
                       summary(true, false),
                       relayClientMissing(),
                   }));

  // Takes the fallback away. The saved session still passes its check, so the error that ends the
  // run is the one from the listing.
  ASSERT_TRUE(files::removeIfExists(data() + "/cache/keys.json"));
  lines = run({"-login", "alice"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fatalLine("list keys: HTTP 500: boom"));
}

TEST_F(SignInRun, DownloadFailureUsesTheCachedConfiguration) {
  signInOnce();
  setFault("GET /api/client/keys/wg-turn:home/download", {{"status", 502}});
  // The key is chosen from a live list and only its configuration comes from the cache, yet the
  // summary counts the run as offline too.
  auto lines = run({"-login", "alice"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] trying cached session for alice …",
                       "[cli] cached session ok",
                       "[cli] authenticated as alice",
                       "[cli] using key name=\"wg-turn:home\" id=1 service=\"wg-turn\"",
                       "[cli] download failed (download HTTP 502); using cached conf",
                       "[cli] R-ERUZ service=\"wg-turn\"",
                       summary(true, true),
                       relayClientMissing(),
                   }));

  // With the cached copy gone, the same download failure ends the run, and its text appears under
  // "download key" and not as a passing note.
  ASSERT_TRUE(files::removeIfExists(keycache::ConfPath(data(), "wg-turn:home")));
  lines = run({"-login", "alice"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fatalLine("download key: download HTTP 502"));
}

// Success answers that carry nothing usable: each is refused, and the good copies cached by an
// earlier run stay for the next run without the panel.
TEST_F(SignInRun, BadSuccessAnswersNeverReplaceTheCaches) {
  const std::string download = "GET /api/client/keys/wg-turn:home/download";
  const std::string maintenance = "<html><body>Down for maintenance</body></html>";
  struct Case {
    const char* name;
    std::string route;
    jsonx::Json fault;
    std::string line;  // the line that tells of it ("" when the run goes on as usual)
  };
  // Each fault answers with success but carries content that must not be stored. The oversized
  // body is 9961472 bytes, or 9.5 MiB, and so over the 8 MiB limit. Unlike a listing that is not
  // an array, an empty one is a valid answer: it ends the run and does not bring in the cached
  // list.
  const std::vector<Case> cases = {
      {"a maintenance page as the configuration",
       download,
       {{"body", maintenance}},
       "[cli] download failed (WireGuard configuration has no [Interface] section with a PrivateKey); using "
       "cached conf"},
      {"a configuration without a peer",
       download,
       {{"body", "[Interface]\nPrivateKey = bmV3\n"}},
       "[cli] download failed (WireGuard configuration has no [Peer] section); using cached conf"},
      {"a NUL-smuggled hook",
       download,
       {{"body_hex",
         "5b496e746572666163655d0a507269766174654b6579203d206b0a506f7374005570203d2069640a5b506565725d0a"
         "5075626c69634b6579203d20700a"}},
       "[cli] download failed (WireGuard configuration holds control byte 0x00 on line 3); using cached "
       "conf"},
      {"a configuration over 8 MiB",
       download,
       {{"oversize", 9'961'472}},
       "[cli] download failed (download: response body larger than 8 MiB); using cached conf"},
      {"an empty key list",
       "GET /api/client/keys",
       {{"json", jsonx::Json::array()}},
       fatalLine("no active WireGuard-Turn keys on this account")},
      {"an object as the key list",
       "GET /api/client/keys",
       {{"json", jsonx::Json::object()}},
       "[cli] keys API failed (json: cannot unmarshal object into Go value of type []panel.Key); using "
       "cached "
       "key list"},
      {"empty relay settings", "/api/r-eruz/config", {{"json", jsonx::Json::object()}}, ""},
      {"a list as relay settings", "/api/r-eruz/config", {{"json", jsonx::Json::array()}}, ""},
      {"a maintenance page as relay settings", "/api/r-eruz/config", {{"body", maintenance}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from nothing: the old data goes, setPanel drops the previous fault, and a
    // good run fills the caches again. What is found after the bad answer can then only stem from
    // this round.
    ASSERT_TRUE(files::removeAll(data()));
    setPanel(defaultPanel());
    signInOnce();
    setFault(c.route, c.fault);
    auto lines = run({"-login", "alice"});
    if (!c.line.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    }
    // The relay settings of the cache stand in silently, as they do for a failed fetch.
    if (c.route == "/api/r-eruz/config") {
      // The last line is the missing relay client, so the summary is the one before it. It shows
      // the cached host and thread count, where built-in defaults would give other values.
      EXPECT_EQ(lines.at(lines.size() - 2), summary(false, false));
    }

    // Checked after each fault, whichever route it was on, so a bad answer on one route may not
    // damage what another one cached.
    EXPECT_EQ(keycache::LoadConfig(data(), "wg-turn:home"), kConf);
    auto keys = keycache::LoadKeys(data(), "alice");
    EXPECT_TRUE(keys && keys->size() == 2u);
    auto relay = xturn::LoadCached(data(), "wg-turn");
    EXPECT_TRUE(relay && relay->Host == "198.51.100.9:3478");

    // And the next run without the panel still finds everything it needs.
    auto offline = run({"-cache-tunnel"});
    ASSERT_FALSE(offline.empty());
    EXPECT_EQ(offline.back(), relayClientMissing());
  }
}

// Nothing is started for a configuration that may not be run, wherever it came from.
TEST_F(SignInRun, AConfigurationOfTheWrongShapeStopsTheRunBeforeTheRelay) {
  // SaveConfig stores the text without checking its shape, so the engine has to check cached
  // copies too. The error names the missing [Peer] section, which means the lower-case [interface]
  // header was accepted.
  ASSERT_TRUE(keycache::SaveConfig(data(), "svc:name", "[interface]\nPrivateKey = a2V5\n"));
  auto lines = run({"-key", "svc:name"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] offline mode: -key \"svc:name\" (no login)",
                       "[cli] R-ERUZ service=\"svc\"",
                       fatalLine("key \"svc:name\": WireGuard configuration has no [Peer] section"),
                   }));
  EXPECT_TRUE(emu.requests().empty()) << "not even the relay settings are fetched";
  EXPECT_FALSE(keycache::LoadLast(data())) << "a key that cannot run is not remembered as the last one";

  // Downloaded with no cached copy to fall back on.
  setFault("GET /api/client/keys/work/download", {{"body", "[Peer]\nPublicKey = cHVi\n"}});
  lines = run({"-login", "alice", "-password", "pw", "-key", "work"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            fatalLine("download key: WireGuard configuration has no [Interface] section with a PrivateKey"));
  EXPECT_FALSE(keycache::LoadConfig(data(), "work"));
}

TEST_F(SignInRun, OfflineModeReadsTheCachesAndStillFetchesTheRelayConfiguration) {
  ASSERT_TRUE(keycache::SaveConfig(data(), "svc:name", kConf));
  // A key without login or password selects this mode. The service "svc" comes from the part of
  // the name before the colon.
  auto lines = run({"-key", "svc:name"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] offline mode: -key \"svc:name\" (no login)",
                       "[cli] R-ERUZ service=\"svc\"",
                       summary(true, true),
                       relayClientMissing(),
                   }));
  EXPECT_EQ(requestPaths(), (std::vector<std::string>{"GET /api/r-eruz/config"}));

  // The run stops at the missing configuration before it gets to the relay settings, so no summary
  // line is expected.
  auto missing = run({"-key", "svc:other"});
  EXPECT_EQ(missing,
            (std::vector<std::string>{
                "[cli] offline mode: -key \"svc:other\" (no login)",
                fatalLine("no cached conf for key \"svc:other\" — connect once online with -login/-password"),
            }));
}

TEST_F(SignInRun, RelayFetchFailureWarnsAndUsesTheCache) {
  signInOnce();
  setFault("/api/r-eruz/config", {{"status", 502}});
  auto lines = run({"-login", "alice"});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], summary(false, false)) << "the cached copy stands in without a warning";

  ASSERT_TRUE(files::removeAll(data() + "/cache/xturn"));
  lines = run({"-login", "alice", "-service", "fresh"});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "[cli] xturn fetch warning: xturn config HTTP 502 (using cache/default)");
  EXPECT_EQ(lines[lines.size() - 2],
            "[cli] xturn peer=192.0.2.1:56000 listen=127.0.0.1:9000 threads=12 offline=false cache=false");
}

TEST_F(SignInRun, TheTokenIsSentButNeverLogged) {
  // run() checks every output for the token; here the request carries it and a warning would show it.
  signInOnce();
  run({"-login", "alice"});
  std::string sent = "<no request for the relay settings>";
  for (const auto& r : emu.requests())
    if (r["path"].get<std::string>() == "/api/r-eruz/config")
      sent = testing_support::PanelEmulator::header(r, "Authorization");
  EXPECT_EQ(sent, std::string("Bearer ") + kToken);

  // "%zz" is not a valid escape, so the address cannot be parsed and the warning quotes it in
  // full. The token was made part of that address to show that it is replaced by "[token]" before
  // the text is logged.
  auto lines = run({"-login", "alice"}, {"ZEPRA_XTURN_CONFIG_URL=https://h/%zz" + std::string(kToken)});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      lines[lines.size() - 3],
      "[cli] xturn fetch warning: parse \"https://h/%zz[token]?service_name=wg-turn\": invalid URL escape "
      "(using cache/default)");
}

TEST_F(SignInRun, CacheTunnelNeverOpensAConnection) {
  signInOnce();
  // Everything comes from the earlier run: the login from the session, the key from the last
  // tunnel, and the relay settings from their cache. The emulator is up and would answer, so an
  // empty request list means that the engine did not ask.
  auto lines = run({"-cache-tunnel"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cli] -cache-tunnel: using cached key/xturn only (no login)",
                       "[cli] cached auth present login=\"alice\"",
                       "[cli] last tunnel key=\"wg-turn:home\"",
                       "[cli] R-ERUZ service=\"wg-turn\"",
                       "[cli] xturn from cache service=\"wg-turn\"",
                       summary(true, true),
                       relayClientMissing(),
                   }));
  EXPECT_TRUE(emu.requests().empty());

  // Without the session, the login of the last tunnel; without the relay cache, the defaults.
  ASSERT_TRUE(session::Clear(data()));
  ASSERT_TRUE(files::removeAll(data() + "/cache/xturn"));
  lines = run({"-cache-tunnel", "-listen", "127.0.0.3:9200"});
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[cli] -cache-tunnel: using cached key/xturn only (no login)",
                "[cli] no session.json; using last-tunnel login=\"alice\"",
                "[cli] last tunnel key=\"wg-turn:home\"",
                "[cli] R-ERUZ service=\"wg-turn\"",
                "[cli] no cached xturn for \"wg-turn\" — using built-in defaults",
                "[cli] xturn peer=192.0.2.1:56000 listen=127.0.0.3:9200 threads=12 offline=true cache=true",
                relayClientMissing(),
            }));
  EXPECT_TRUE(emu.requests().empty());
}

TEST_F(SignInRun, CacheTunnelTakesTheServiceFromTheLastTunnel) {
  ASSERT_TRUE(keycache::SaveConfig(data(), "plain-name", kConf));
  // The login is left empty and the key's name has no colon. The service can then only come from
  // this record, and the run has neither a session nor a login to report.
  ASSERT_TRUE(keycache::SaveLast(data(), "", "plain-name", "wg-turn"));
  auto lines = run({"-cache-tunnel"});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[cli] no session.json — continuing from key/xturn cache");
  EXPECT_EQ(lines[2], "[cli] last tunnel key=\"plain-name\"");
  EXPECT_EQ(lines[3], "[cli] R-ERUZ service=\"wg-turn\"");
  // The record must still name the service after the run; losing it would leave the next
  // cache-only run without one.
  auto lastTunnel = keycache::LoadLast(data());
  ASSERT_TRUE(lastTunnel);
  EXPECT_EQ(lastTunnel->ServiceName, "wg-turn");
  EXPECT_TRUE(emu.requests().empty());
}

TEST_F(SignInRun, CacheTunnelFallbacksAndFatalTexts) {
  auto nothing = run({"-cache-tunnel"});
  ASSERT_FALSE(nothing.empty());
  EXPECT_EQ(nothing.back(),
            fatalLine("-cache-tunnel: no key specified and no last-tunnel cache (connect once "
                      "with -login/-password first)"));
  // The inner error already advises connecting once, and the mode adds its own advice in brackets,
  // so the expected text holds both.
  auto named = run({"-cache-tunnel", "-key", "k1"});
  EXPECT_EQ(named.back(), fatalLine("-cache-tunnel: no cached conf for key \"k1\" — connect once online with "
                                    "-login/-password (connect once with -login/-password first)"));

  // The caches now hold a list but no configurations. With no key named and no last tunnel, the
  // first key of the list is taken, and the error names it.
  ASSERT_TRUE(keycache::SaveKeys(data(), "alice", {key(1, "first:key"), key(2, "second")}));
  auto firstWithout = run({"-cache-tunnel"});
  EXPECT_EQ(firstWithout.back(), fatalLine("-cache-tunnel: no cached conf for \"first:key\""));

  ASSERT_TRUE(keycache::SaveConfig(data(), "first:key", kConf));
  // The unknown key does not end the run: the first listed key steps in, now that its
  // configuration is cached, and the service "first" is taken from its name and not from the text
  // asked for.
  auto fallback = run({"-cache-tunnel", "-key", "unknown"});
  ASSERT_GE(fallback.size(), 3u);
  EXPECT_EQ(fallback[2], "[cli] cache-tunnel fallback key=\"first:key\"");
  EXPECT_EQ(fallback[3], "[cli] R-ERUZ service=\"first\"");
  EXPECT_EQ(fallback.back(), relayClientMissing());
  EXPECT_TRUE(emu.requests().empty());
}

TEST_F(SignInRun, AnInterruptDuringSignInEndsTheRunInsteadOfFallingBack) {
  // A cached configuration for the wanted key makes the fallback possible. Were the interrupt
  // taken for a failed sign-in, the run would log "auth failed" and go on from this copy instead
  // of ending.
  ASSERT_TRUE(keycache::SaveConfig(data(), "work", kConf));
  // The 30 second silence is longer than the 20 seconds the helper waits for the engine, so the
  // interrupt has to cut the pending request short.
  setFault("POST /api/client/login", {{"hang", 30}});
  std::string out = interruptAfterFirstRequest({"-login", "alice", "-password", "pw", "-key", "work"});
  EXPECT_NE(out.find("[cli] signal interrupt — shutting down"), std::string::npos) << out;
  EXPECT_EQ(out.find("auth failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("[cli] error:"), std::string::npos) << out;
  EXPECT_FALSE(keycache::LoadLast(data())) << "an interrupted run records no last tunnel";
}

TEST_F(SignInRun, AnInterruptDuringTheTokenCheckKeepsTheSession) {
  signInOnce();
  // The check is cut off before the panel has given a verdict, so the engine must neither call the
  // session expired nor delete it.
  setFault("/api/client/auth/check", {{"hang", 30}});
  auto out = interruptAfterFirstRequest({"-login", "alice"});
  EXPECT_NE(out.find("[cli] signal interrupt — shutting down"), std::string::npos) << out;
  EXPECT_EQ(out.find("expired"), std::string::npos) << out;
  EXPECT_TRUE(files::exists(data() + "/session.json"));
}

}  // namespace
