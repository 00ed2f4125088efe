// The panel API client against our panel emulator over real TLS on loopback.
#include "panel/panel.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/settings.h"
#include "httpc/testhooks.h"
#include "support/emulator.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using jsonx::Json;
using testing_support::PanelEmulator;
using testing_support::ScopedEnv;

// Every test gets a fresh emulator and a clean set of process-wide HTTP settings. The emulator
// answers according to its current config and records each request, so tests check both what the
// client returned and what it really sent.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      // A proxy set on the developer's machine would otherwise get the requests meant for the
      // emulator on loopback.
      env_.set(name, std::nullopt);
    }
    // The emulator's certificate is issued by its own authority, which the client has to accept
    // for this test.
    env_.set("SSL_CERT_FILE", panel_.caPath());
    httpc::testhooks::resetProcessState();
    // No such file exists in the directory, so the machine's own root certificates play no part in
    // the result.
    httpc::testhooks::setRootFiles({dir_ / "missing.pem"});
    panel_.setConfig(config());
  }
  // Overrides set inside a test, such as a host name mapping, must not reach the next one.
  void TearDown() override { httpc::testhooks::resetProcessState(); }

  // The VPN and service names are derived from the name, so tests can tell the fields apart: "a"
  // gives "VPN a" and "svc-a".
  static Json key(int64_t id, const std::string& name, const std::string& type, bool frozen = false) {
    return Json{{"id", id},
                {"name", name},
                {"vpn_name", "VPN " + name},
                {"service_name", "svc-" + name},
                {"service_type", type},
                {"frozen", frozen}};
  }
  // Alice's password contains a quote and angle brackets, so that sign-in has to escape it. Bob's
  // empty user_login makes the service report no name for him. Each call builds a new value that a
  // test may change freely.
  static Json config() {
    return Json{
        {"accounts",
         Json::array({Json{{"login", "alice"}, {"password", "pa\"ss<word>"}, {"token", "tok-a"}},
                      Json{{"login", "bob"}, {"password", "pw"}, {"token", "tok-b"}, {"user_login", ""}}})},
        {"keys", Json::array({key(1, "one", "wireguard-turn")})}};
  }
  // The emulator's config with one route replaced by a fault.
  void fault(const std::string& route, Json f) {
    // Starts from the plain config every time, so a second call replaces the earlier fault instead
    // of adding to it. The route "*" stands for all of them.
    Json c = config();
    c["faults"][route] = std::move(f);
    panel_.setConfig(c);
  }

  // Built from the same settings as the program, so a new version number does not break the tests.
  std::string expectedUserAgent() const {
    return "Zepra-Tunlet-CLI/" + settings::buildVersion() + " (" + platform::osName() + "; " +
           platform::archName() + ")";
  }

  // Members are destroyed from the bottom up: the emulator goes first, then the environment, then
  // the directory.
  files::TempDir dir_{"panel-test"};
  ScopedEnv env_;
  PanelEmulator panel_;
};

// Surrounding blanks and all trailing slashes go, however many there are. A base made of nothing
// else becomes empty.
TEST_F(PanelTest, NormalisesTheBase) {
  panel::Client c("  " + panel_.baseURL() + "///  ");
  EXPECT_EQ(c.Base(), panel_.baseURL());
  ASSERT_TRUE(c.Login("alice", "pa\"ss<word>"));
  // Shows that base and path are joined by a single slash.
  EXPECT_EQ(panel_.requests().at(0)["path"], "/api/client/login");
  EXPECT_EQ(panel::Client("").Base(), "");
  EXPECT_EQ(panel::Client(" / ").Base(), "");
}

TEST_F(PanelTest, LoginSendsTheDocumentedRequest) {
  panel::Client c(panel_.baseURL());
  // Restored values are trimmed too. They are set before signing in to show that a successful
  // login replaces both.
  c.RestoreToken("  old-token ", " someone ");
  EXPECT_EQ(c.Token(), "old-token");
  EXPECT_EQ(c.LoginName(), "someone");
  // The capital letter tells the typed name from the reported one: the request body keeps "Alice",
  // while LoginName() becomes "alice".
  auto ok = c.Login("Alice", "pa\"ss<word>");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(c.Token(), "tok-a");
  EXPECT_EQ(c.LoginName(), "alice");  // as the service reports it

  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["body"], R"({"login":"Alice","password":"pa\"ss\u003cword\u003e"})");
  EXPECT_EQ(PanelEmulator::header(r, "Content-Type"), "application/json");
  EXPECT_EQ(PanelEmulator::header(r, "Accept"), "application/json");
  EXPECT_EQ(PanelEmulator::header(r, "User-Agent"), expectedUserAgent());
  EXPECT_EQ(PanelEmulator::header(r, "X-Client-App"), "cli");
  // The client still held old-token when it sent this, so the empty header shows that it was held
  // back on purpose.
  EXPECT_EQ(PanelEmulator::header(r, "Authorization"), "") << "sign-in never sends a token";
  EXPECT_EQ(r["alpn"], "http/1.1");
}

TEST_F(PanelTest, LoginKeepsTheGivenNameWhenTheServiceReportsNone) {
  panel::Client c(panel_.baseURL());
  ASSERT_TRUE(c.Login("BOB", "pw"));
  // The typed letter case is kept, since there is no reported name to replace it.
  EXPECT_EQ(c.LoginName(), "BOB");
  EXPECT_EQ(c.Token(), "tok-b");
}

// Where the message comes from depends on the answer: a text in the "error" member is used as it
// is, blanks included; anything else gives the status and the body. A body is cut after 200 bytes
// and then marked with an ellipsis, so 300 bytes are shortened while 150 and exactly 200 stay
// whole.
TEST_F(PanelTest, LoginFailures) {
  const std::string body300(300, 'e'), body150(150, 'f');
  struct Case {
    const char* name;
    Json fault;  // for POST /api/client/login; null: no fault
    std::string password;
    std::string expect;  // whole message, or a prefix when `prefixOnly`
    // Used where the message goes on with details from the JSON reader that this table does not
    // fix.
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"wrong password", nullptr, "nope", "invalid login or password"},
      {"error member verbatim",
       {{"status", 401}, {"json", {{"error", "  account locked: call us  "}}}},
       "x",
       "  account locked: call us  "},
      {"error member wrong type",
       {{"status", 403}, {"json", {{"error", 5}}}},
       "x",
       R"(HTTP 403: {"error": 5})"},
      {"long body cut at 200 bytes",
       {{"status", 500}, {"body", body300}},
       "x",
       "HTTP 500: " + body300.substr(0, 200) + "…"},
      {"short body whole", {{"status", 502}, {"body", body150}}, "x", "HTTP 502: " + body150},
      {"body of exactly 200 bytes",
       {{"status", 500}, {"body", std::string(200, 'g')}},
       "x",
       "HTTP 500: " + std::string(200, 'g')},
      {"no token", {{"json", {{"user", {{"login", "alice"}}}}}}, "x", "login succeeded but token is empty"},
      {"token of the wrong type", {{"json", {{"token", 42}}}}, "x", "json: cannot unmarshal", true},
      {"user of the wrong type",
       {{"json", {{"token", "t"}, {"user", "alice"}}}},
       "x",
       "json: cannot unmarshal",
       true},
      {"a key of the wrong type",
       {{"json", {{"token", "t"}, {"user", {{"keys", {{{"id", "1"}}}}}}}}},
       "x",
       "json: cannot unmarshal",
       true},
      {"garbage", {{"garbage", true}}, "x", "invalid JSON", true},
      {"invalid UTF-8", {{"body_hex", "7b22746f6b656e223a2274ff6b227d"}}, "x", "invalid JSON", true},
      {"9 MiB body",
       {{"oversize", 9 * 1024 * 1024}},
       "x",
       "POST " + panel_.baseURL() + "/api/client/login: response body larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the plain config back, so that the real account check of the emulator answers.
    if (c.fault.is_null()) {
      panel_.setConfig(config());
    } else {
      fault("POST /api/client/login", c.fault);
    }
    // A new client for each row, so no token or name is left over from the one before.
    panel::Client client(panel_.baseURL());
    auto result = client.Login("alice", c.password);
    ASSERT_FALSE(result);
    if (c.prefixOnly) {
      EXPECT_TRUE(result.error().message().starts_with(c.expect)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.expect);
    }
  }
}

// An empty token is an error, yet the name is kept: the service reported an empty login, so the
// typed "carol" stays. A caller that gets an error may therefore find a changed LoginName().
TEST_F(PanelTest, EmptyTokenLeavesLoginSet) {
  fault("POST /api/client/login", {{"json", {{"token", ""}, {"user", {{"login", ""}}}}}});
  panel::Client c(panel_.baseURL());
  auto result = c.Login("carol", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(c.Token(), "");
  EXPECT_EQ(c.LoginName(), "carol");
}

TEST_F(PanelTest, AuthOK) {
  panel::Client c(panel_.baseURL());
  EXPECT_FALSE(c.AuthOK());
  EXPECT_TRUE(panel_.requests().empty()) << "no request without a token";

  c.RestoreToken("tok-a", "alice");
  EXPECT_TRUE(c.AuthOK());
  // The emulator knows no such token and refuses it, which has to come out as a plain "no".
  c.RestoreToken("expired", "alice");
  EXPECT_FALSE(c.AuthOK());
  auto reqs = panel_.requests();
  // Two requests for three calls: the one without a token never left the client.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/api/client/auth/check");
  EXPECT_EQ(PanelEmulator::header(reqs[0], "Authorization"), "Bearer tok-a");
  EXPECT_EQ(PanelEmulator::header(reqs[0], "Content-Type"), "application/json");

  // Nothing is expected to listen on port 1, so the connection fails. The result is a bool, so an
  // unreachable service looks the same as a rejected token.
  panel::Client down("https://127.0.0.1:1");
  down.RestoreToken("tok-a", "alice");
  EXPECT_FALSE(down.AuthOK());
}

// A key is kept if its type is "wireguard-turn" or "wg-turn", in any letter case and with blanks
// around it, and if it is not frozen. Of the seven keys, "a", "extra" and "e" remain: "c" has the
// right type but is frozen, and a bare "wireguard" does not match.
TEST_F(PanelTest, ListKeepsOnlyLiveWireGuardTurnKeysInOrder) {
  Json c = config();
  Json extra = key(7, "extra", "wg-turn");
  // Members the client does not know must be passed over, nested ones included.
  extra["unknown_member"] = Json{{"nested", true}};
  extra["vpn_name"] = nullptr;  // null leaves the field empty
  c["keys"] =
      Json::array({key(1, "a", "  WireGuard-TURN "), key(2, "b", "openvpn"), key(3, "c", "wg-turn", true),
                   key(4, "d", "wireguard"), extra, key(5, "e", "wireguard-turn"), key(6, "f", "")});
  panel_.setConfig(c);
  panel::Client client(panel_.baseURL());
  client.RestoreToken("tok-a", "alice");
  auto keys = client.ListWireGuardTurnKeys();
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<std::string> names;
  for (const auto& k : *keys) names.push_back(k.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "extra", "e"}));
  // The type is normalised only for the comparison; the stored key keeps it as it was sent, blanks
  // and capitals included.
  EXPECT_EQ((*keys)[0], (panel::Key{1, "a", "VPN a", "svc-a", "  WireGuard-TURN ", false}));
  EXPECT_EQ((*keys)[1].VPNName, "");
  auto r = panel_.requests().at(0);
  EXPECT_EQ(r["path"], "/api/client/keys");
  EXPECT_EQ(PanelEmulator::header(r, "Authorization"), "Bearer tok-a");
  EXPECT_EQ(PanelEmulator::header(r, "Accept"), "application/json");
}

// A null or empty list is a valid answer without keys. Everything else must fail as a whole: one
// member of the wrong type loses the entire list and is not skipped.
TEST_F(PanelTest, ListFailures) {
  struct Case {
    const char* name;
    Json keys;  // what the keys endpoint returns
    Json fault;
    // Only the beginning is compared, because messages about types go on with more detail.
    std::string expectPrefix;
    bool emptyOK = false;
  };
  const Case cases[] = {
      {"null list", nullptr, nullptr, "", true},
      {"empty list", Json::array(), nullptr, "", true},
      {"an object instead of a list", Json::object(), nullptr, "json: cannot unmarshal object"},
      {"id as text", Json::array({Json{{"id", "1"}}}), nullptr, "json: cannot unmarshal string"},
      {"id as fraction", Json::array({Json{{"id", 1.5}}}), nullptr, "json: cannot unmarshal"},
      {"frozen as text", Json::array({Json{{"frozen", "no"}}}), nullptr, "json: cannot unmarshal string"},
      {"name as number", Json::array({Json{{"name", 3}}}), nullptr, "json: cannot unmarshal number"},
      {"server error",
       nullptr,
       {{"status", 500}, {"body", std::string(300, 'z')}},
       "HTTP 500: " + std::string(200, 'z') + "…"},
      {"error JSON", nullptr, {{"status", 401}, {"json", {{"error", "token expired"}}}}, "token expired"},
      {"garbage", nullptr, {{"garbage", true}}, "invalid JSON"},
      {"9 MiB",
       nullptr,
       {{"oversize", 9 * 1024 * 1024}},
       "GET " + panel_.baseURL() + "/api/client/keys: response body larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = config();
    cfg["keys"] = c.keys;
    // Set here and not through fault(), which would start from the plain config and lose this
    // row's keys.
    if (!c.fault.is_null()) cfg["faults"]["/api/client/keys"] = c.fault;
    panel_.setConfig(cfg);
    panel::Client client(panel_.baseURL());
    client.RestoreToken("tok-a", "alice");
    auto keys = client.ListWireGuardTurnKeys();
    if (c.emptyOK) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_TRUE(keys->empty());
      continue;
    }
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().message().starts_with(c.expectPrefix)) << keys.error().message();
  }
}

TEST_F(PanelTest, DownloadKeyEscapesTheNameAndReturnsBytesUnchanged) {
  // The last part of the name is there because it must stay unescaped in a path. The two hex bytes
  // are one UTF-8 letter. The character after \xA9 must not be a hex digit, or the compiler would
  // read it as part of the escape.
  const std::string name = "home/ wg;a,b?c#d%e\xC3\xA9-_.~:@&=+$";
  const std::string conf = "  [Interface]\nPrivateKey = abc\n\n";
  Json c = config();
  c["key_configs"][name] = conf;
  panel_.setConfig(c);
  panel::Client client(panel_.baseURL());
  client.RestoreToken("tok-a", "alice");
  // Only the outer blanks are trimmed; the one inside the name stays and becomes %20.
  auto got = client.DownloadKey("  " + name + "\t");
  ASSERT_TRUE(got) << got.error().message();
  // The leading blanks and the empty last line have to survive, so the config is not trimmed or
  // rewritten on the way.
  EXPECT_EQ(*got, conf);
  auto r = panel_.requests().at(0);
  EXPECT_EQ(r["method"], "GET");
  // A slash in the name must become %2F, or it would split the path and address another route. The
  // percent sign becomes %25, and the accented letter is escaped byte by byte as %C3%A9.
  EXPECT_EQ(r["path"], "/api/client/keys/home%2F%20wg%3Ba%2Cb%3Fc%23d%25e%C3%A9-_.~:@&=+$/download");
  EXPECT_EQ(r["query"], "");
  EXPECT_EQ(PanelEmulator::header(r, "Authorization"), "Bearer tok-a");
  EXPECT_EQ(PanelEmulator::header(r, "User-Agent"), expectedUserAgent());
  EXPECT_EQ(PanelEmulator::header(r, "X-Client-App"), "cli");
  // The download sends neither JSON header, unlike the calls that check the token and list the
  // keys.
  EXPECT_EQ(PanelEmulator::header(r, "Content-Type"), "");
  EXPECT_EQ(PanelEmulator::header(r, "Accept"), "");
}

TEST_F(PanelTest, DownloadKeyFailures) {
  panel::Client client(panel_.baseURL());
  panel_.clearRequests();
  auto empty = client.DownloadKey(" \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty key name");
  // The name is refused before anything is sent: without it the path would have an empty segment.
  EXPECT_TRUE(panel_.requests().empty());

  // Without a token the header still goes out, and the service refuses.
  auto noToken = client.DownloadKey("one");
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().message(), "unauthorized");
  auto r = panel_.requests().at(0);
  // Only the beginning is compared, because there is no token to follow it.
  EXPECT_TRUE(PanelEmulator::header(r, "Authorization").starts_with("Bearer")) << r.dump();

  client.RestoreToken("tok-a", "alice");
  struct Case {
    const char* name;
    Json fault;
    std::string expect;
  };
  // Unlike sign-in and listing, a failed download does not quote the body: "boom" does not appear
  // in the message. Only a text in the "error" member is passed on.
  const Case cases[] = {
      {"403 empty body", {{"status", 403}}, "download HTTP 403"},
      {"500 text body", {{"status", 500}, {"body", "boom"}}, "download HTTP 500"},
      {"error JSON", {{"status", 404}, {"json", {{"error", "no such key"}}}}, "no such key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("*", c.fault);
    auto got = client.DownloadKey("one");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.expect);
  }

  // A body of 8 MiB is whole; one byte more and it would be cut, so it is refused.
  fault("*", {{"oversize", 8 * 1024 * 1024}});
  auto full = client.DownloadKey("one");
  ASSERT_TRUE(full) << full.error().message();
  // The limit itself is allowed: 8388608 bytes arrive in full, and 8388609 are refused.
  EXPECT_EQ(full->size(), 8u * 1024 * 1024);
  for (int size : {8 * 1024 * 1024 + 1, 9'961'472}) {
    fault("*", {{"oversize", size}});
    auto big = client.DownloadKey("one");
    ASSERT_FALSE(big) << size;
    EXPECT_EQ(big.error().message(), "download: response body larger than 8 MiB");
  }
}

TEST_F(PanelTest, TransportErrorsCarryTheHint) {
  // The trailing slash is there to show that the addresses in the message are built from the
  // normalised base.
  panel::Client c("https://127.0.0.1:1/");
  auto result = c.Login("alice", "x");
  ASSERT_FALSE(result);
  const std::string& msg = result.error().message();
  ASSERT_NE(result.error().cause(), nullptr);
  // The wording of the network error differs between systems, so it is taken from the cause, and
  // only the text around it is fixed here.
  const std::string inner = result.error().cause()->message();
  EXPECT_EQ(
      msg, "POST https://127.0.0.1:1/api/client/login: " + inner +
               "\nHint: check network/DNS (IPv6?), try: curl -4 -v https://127.0.0.1:1/api/client/login   or "
               "pass -api <url>");

  // The key download reports the transport error alone.
  c.RestoreToken("t", "alice");
  auto dl = c.DownloadKey("one");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message().find("Hint"), std::string::npos);
  EXPECT_FALSE(dl.error().message().empty());

  // An empty base fails at the transport too.
  auto none = panel::Client("").Login("alice", "x");
  ASSERT_FALSE(none);
  // With nothing in front of it the address is just the path, and that is what the message shows.
  EXPECT_TRUE(none.error().message().starts_with("POST /api/client/login: ")) << none.error().message();
}

TEST_F(PanelTest, PlainHttpBaseOnlyOnThisMachine) {
  PanelEmulator::Options opts;
  opts.plain = true;
  PanelEmulator plain(opts);
  Json c = config();
  c["key_configs"] = {{"one", "[Interface]\n"}};
  plain.setConfig(c);
  // "panel.test" leads to the same real listener by a name that is not a loopback host, so anything
  // sent in spite of the refusal would be recorded there.
  const std::string port = std::to_string(plain.port());
  // Maps the name to loopback for this process alone, without any DNS query.
  httpc::testhooks::setResolveOverrides({"panel.test:" + port + ":127.0.0.1"});

  panel::Client remote("http://panel.test:" + port + "/");
  const std::string refusedPassword =
      "refusing to send the password over plain http to panel.test: use https";
  const std::string refusedToken =
      "refusing to send the access token over plain http to panel.test: use https";
  auto login = remote.Login("alice", "pa\"ss<word>");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), refusedPassword) << "no transport hint: the base itself is wrong";
  remote.RestoreToken("tok-a", "alice");
  // The refusal has no message here, since AuthOK() can only answer yes or no. The check below for
  // recorded requests shows that nothing was sent.
  EXPECT_FALSE(remote.AuthOK());
  auto keys = remote.ListWireGuardTurnKeys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), refusedToken);
  auto conf = remote.DownloadKey("one");
  ASSERT_FALSE(conf);
  EXPECT_EQ(conf.error().message(), refusedToken);
  // The text behind << is evaluated only when the check fails, so at(0) is never called on an
  // empty list.
  EXPECT_TRUE(plain.requests().empty())
      << "sent in the clear: " << jsonx::encodeCompact(plain.requests().at(0));

  // The same listener by its loopback address: a panel on this machine, as in tests and demos.
  panel::Client local("http://127.0.0.1:" + port);
  ASSERT_TRUE(local.Login("alice", "pa\"ss<word>"));
  EXPECT_TRUE(local.AuthOK());
  auto listed = local.ListWireGuardTurnKeys();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
  auto downloaded = local.DownloadKey("one");
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_EQ(*downloaded, "[Interface]\n");
  // Sign-in, token check, list and download: one request each.
  EXPECT_EQ(plain.requests().size(), 4u);

  // The name does reach the listener when nothing secret goes with the request.
  httpc::Request probe;
  probe.url = "http://panel.test:" + port + "/probe";
  // Without this the empty list above would prove little, as a broken name mapping would give the
  // same result.
  ASSERT_TRUE(httpc::New(10s)->Do(probe));
  EXPECT_EQ(plain.requests().back()["path"], "/probe");
}

// The client's own base is https here, and the server tries to move it to plain http. The second
// emulator listens at the target and would record anything that followed.
TEST_F(PanelTest, ARedirectToPlainHttpCarriesNeitherPasswordNorToken) {
  PanelEmulator::Options opts;
  opts.plain = true;
  PanelEmulator plain(opts);
  plain.setConfig(config());
  // 307 and 308 keep the method and the body, so following them would send the password again,
  // readable on the wire.
  auto away = [&](int status) {
    return Json{{"status", status}, {"headers", {{"Location", plain.baseURL() + "/api/client/login"}}}};
  };
  Json c = config();
  // Both faults are written into one config, since fault() can hold only one at a time.
  c["faults"] = {{"POST /api/client/login", away(307)}, {"GET /api/client/keys", away(308)}};
  panel_.setConfig(c);
  // Even a loopback address is refused as the target of a redirect, although the same address is
  // accepted as a base.
  const std::string refused =
      "refusing to follow a redirect to plain http (127.0.0.1): only https redirects are followed";

  panel::Client client(panel_.baseURL());
  auto login = client.Login("alice", "pa\"ss<word>");
  ASSERT_FALSE(login);
  // Looks for the refusal inside the message, as the request's address and the hint may stand
  // around it.
  EXPECT_NE(login.error().message().find(refused), std::string::npos) << login.error().message();
  client.RestoreToken("tok-a", "alice");
  auto keys = client.ListWireGuardTurnKeys();
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().message().find(refused), std::string::npos) << keys.error().message();
  // One request per call: the refusal does not make the client try again.
  EXPECT_EQ(panel_.requests().size(), 2u);
  EXPECT_TRUE(plain.requests().empty())
      << "sent in the clear: " << jsonx::encodeCompact(plain.requests().at(0));
}

// Three calls run into the 1.5 s limit one after another, about 4.5 s in all. The bound of 10 s
// leaves room for a slow machine but would not be met if a call waited without a limit.
TEST_F(PanelTest, AServerThatNeverAnswersTimesOut) {
  fault("*", {{"hang", 20}});
  panel::Client c(panel_.baseURL(), httpc::New(1500ms));
  c.RestoreToken("tok-a", "alice");
  auto started = std::chrono::steady_clock::now();
  auto keys = c.ListWireGuardTurnKeys();
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().message().find("Hint: check network/DNS"), std::string::npos);
  EXPECT_FALSE(c.AuthOK());
  auto dl = c.DownloadKey("one");
  ASSERT_FALSE(dl);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(PanelTest, UnknownCertificateIsATransportError) {
  // Replaces the whole config, accounts included. They are not needed, because the connection
  // fails before a request is sent.
  panel_.setConfig(Json{{"server_cert", "unknown_ca"}});
  auto result = panel::Client(panel_.baseURL()).Login("alice", "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("\nHint: "), std::string::npos);
}

TEST(PanelKeyJson, WritesEveryMemberInOrderAndReadsItBack) {
  panel::Key k{-9, "n", "", "svc", "wg-turn", true};
  Json j = panel::keyToJson(k);
  // Empty and false members are written as well, and the order is fixed, so the text can be
  // compared directly.
  EXPECT_EQ(
      jsonx::encodeCompact(j),
      R"({"id":-9,"name":"n","vpn_name":"","service_name":"svc","service_type":"wg-turn","frozen":true})");
  auto back = panel::keyFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  // Member names match in any letter case; null and missing members stay empty.
  auto loose = panel::keyFromJson(Json{{"ID", 5}, {"Name", "x"}, {"frozen", nullptr}});
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, (panel::Key{5, "x", "", "", "", false}));
  // One more than the largest signed 64-bit number. It must be refused and not wrap around to a
  // negative id.
  EXPECT_FALSE(panel::keyFromJson(Json{{"id", 9223372036854775808ull}}));
  EXPECT_FALSE(panel::keyFromJson(Json::array()));
}

}  // namespace

namespace {

// What decoding the whole document gives: the list the streaming decoder must match, errors and all.
Result<std::vector<panel::Key>> decodedAsDocument(const std::string& text,
                                                  const std::vector<std::string_view>& path) {
  // Broken JSON is reported before anything else, wherever in the text it is.
  auto doc = jsonx::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // Points into `doc`, which stays alive until the function returns.
  const Json* at = &*doc;
  for (std::string_view name : path) {
    at = jsonx::member(*at, name);
    // A path that leads nowhere means no keys and is not an error.
    if (!at) return std::vector<panel::Key>{};
  }
  return panel::keysFromJson(*at);
}

TEST(PanelKeyStream, DecodesAsTheWholeDocumentWouldWithoutBuildingIt) {
  // 70 nested lists, to check that both decoders treat deep nesting alike, whether they accept or
  // refuse it.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  struct Case {
    std::string text;
    std::vector<std::string_view> path;
  };
  // Example for the repeated names: in "Name": a, "name": b, "Name": c the repeat puts c in the
  // first place, "name" remains last, and b wins. With "id": x, "ID": 5 the number wins and the
  // bad text does no harm; the other way round the text wins and the list fails. A decoder that
  // reads in one pass must therefore hold back a type error until it knows that no later member
  // replaces the value.
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {"{}", {}},
      {R"("keys")", {}},
      {"[null, 1]", {}},
      {"[[1, 2], {}]", {}},
      {R"([{"id": 7, "name": "a", "vpn_name": "v", "service_name": "s", "service_type": "wg-turn", "frozen": true}])",
       {}},
      {R"([{"ID": 7, "Name": "a", "SERVICE_TYPE": "wg-turn", "FroZen": false}])", {}},
      // Repeated names: an exact repeat keeps its first place and takes the later value, and the last
      // of the names that match in any case wins; a winning null leaves the member empty.
      {R"([{"Name": "a", "name": "b", "Name": "c"}, {"name": "a", "name": null}, {"id": "x", "ID": 5}])", {}},
      {R"([{"id": 5, "ID": "x"}])", {}},
      // The same name spelt with an escape and without is one name.
      {R"([{"na\u006de": "a", "name": "b", "NAME": "c", "n\u0061me": "d"}, {"i\u0064": 1, "ID": 2, "id": "x"}])",
       {}},
      {R"({"k\u0065ys": [{"name": "a"}], "KEYS": [], "keys": [{"name": "b"}]})", {"keys"}},
      {R"([{"id": 1.5}])", {}},
      {R"([{"id": 9223372036854775808}])", {}},
      {R"([{"id": 9223372036854775807}, {"id": -9223372036854775807}])", {}},
      {R"([{"frozen": "no"}])", {}},
      {R"([{"name": {"x": [1, 2]}}])", {}},
      {R"([{"name": ["x"]}])", {}},
      {R"([{"extra": {"a": [{"name": 1}]}, "more": [1, [2]], "name": "x"}])", {}},
      {R"([{"name": "first"}, {"id": "bad"}, {"name": 3}])", {}},
      {R"([{"id": "bad"}, )", {}},
      {"[{\"name\": \"\\u003c\\u00e9\\ud83d\\ude00\"}]", {}},
      {"[" + deep + "]", {}},
      {R"([{"name": "a"}] x)", {}},
      // The list as a member, and along a path.
      {R"({"login": "u", "keys": [{"name": "a"}]})", {"keys"}},
      {R"({"KEYS": [{"name": "a"}], "keys": null})", {"keys"}},
      {R"({"keys": [{"name": "a"}], "keys": [{"name": "b"}]})", {"keys"}},
      {R"({"keys": [{"name": "a"}], "Keys": "x"})", {"keys"}},
      {R"({"keys": {"name": "a"}})", {"keys"}},
      {R"({"other": [{"id": "bad"}]})", {"keys"}},
      {R"([{"id": "bad"}])", {"keys"}},
      {R"({"user": {"login": "u", "keys": [{"name": "a"}]}})", {"user", "keys"}},
      {R"({"user": {"keys": [{"name": "a"}]}, "user": {"login": "u"}})", {"user", "keys"}},
      {R"({"user": {"keys": [{"name": "a"}]}, "User": {"keys": [{"id": "bad"}]}})", {"user", "keys"}},
      {R"({"user": {"keys": [{"id": "bad"}]}, "USER": null})", {"user", "keys"}},
      {R"({"user": {"x": {"keys": [{"id": "bad"}]}, "keys": [{"name": "b"}]}})", {"user", "keys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto want = decodedAsDocument(c.text, c.path);
    auto got = panel::decodeKeys(c.text, c.path);
    // Prints the error of whichever side failed, so it is visible which decoder refused the text.
    ASSERT_EQ(bool(got), bool(want)) << (got ? want.error().message() : got.error().message());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      // The messages must be equal too, which also fixes which of several errors is reported
      // first.
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

// What sign-in read from its answer as a whole document: the token and login name as strict members,
// then the key list the answer's user carries.
Result<panel::LoginAnswer> loginAsDocument(const std::string& text) {
  auto doc = jsonx::parse(text);
  if (!doc) return std::unexpected(doc.error());
  panel::LoginAnswer out;
  // A bare null is accepted and gives an answer with an empty token and login.
  if (!doc->is_null()) {
    // Each step runs only if the one before succeeded, so the first error is kept: token before
    // user, and user before login.
    Status ok = jsonx::expectObject(*doc, "Go value of type panel.LoginResult");
    if (ok) ok = jsonx::getString(*doc, "token", out.token);
    if (const Json* user = ok ? jsonx::member(*doc, "user") : nullptr) {
      ok = jsonx::expectObject(*user, "Go struct field LoginResult.user");
      if (ok) ok = jsonx::getString(*user, "login", out.login);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // Decoded last, and only for its errors. With a wrong token type and a bad key in one answer,
  // the token's error is therefore the one reported.
  auto keys = decodedAsDocument(text, {"user", "keys"});
  if (!keys) return std::unexpected(keys.error());
  return out;
}

// The order of members in the text must not matter. A bad key list that comes before the token may
// be reported only if the token and login turn out right, and not at all if a later "user" member
// replaces the one that holds it.
TEST(PanelKeyStream, ReadsTheSignInAnswerInOnePassAsTheWholeDocumentWould) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string texts[] = {
      R"({"token": "t", "user": {"login": "u", "keys": [{"name": "a"}]}})",
      "null",
      "[]",
      R"("x")",
      "5",
      "{}",
      R"([{"token": "t"}])",
      R"({"token": 5})",
      R"({"token": {"x": 1}})",
      R"({"token": [1]})",
      R"({"token": true, "user": 1})",
      R"({"token": null, "TOKEN": "b"})",
      R"({"Token": "a", "token": "b", "Token": "c"})",
      R"({"tok\u0065n": "a", "TOKEN": "b", "token": "c", "user": {"l\u006fgin": "d", "LOGIN": "e", "login": 1}})",
      R"({"token": "a", "token": null})",
      R"({"token": "t", "user": "alice"})",
      R"({"token": "t", "user": [{"login": "x"}]})",
      R"({"token": "t", "user": null})",
      R"({"token": "t", "user": {"login": 5}})",
      R"({"token": "t", "user": {"login": "a"}, "USER": {"LOGIN": "b"}})",
      R"({"token": "t", "user": {"login": "a"}, "USER": null})",
      R"({"token": "t", "user": {"login": "a"}, "User": {"keys": []}, "user": {"login": "c"}})",
      R"({"user": {"login": "a"}, "user": {"keys": [{"id": "x"}]}, "token": "t"})",
      R"({"user": {"login": "u", "Login": "v", "login": "w"}})",
      R"({"user": {"x": {"login": "deep"}, "login": null}, "login": "top"})",
      R"({"token": "t", "user": {"keys": [{"id": "1"}]}})",
      R"({"token": 5, "user": {"keys": [{"id": "1"}]}})",
      R"({"user": {"login": 5, "keys": [{"id": "x"}]}})",
      R"({"user": "u", "user": {"keys": [{"id": "x"}]}})",
      R"({"token": "t", "user": {"keys": [{"id": "x"}]}, "user": {"keys": []}})",
      R"({"token": "t", "user": {"keys": "x"}})",
      R"({"token": "t", "user": {"keys": [}})",
      R"({"token": "t"} x)",
      R"({"token": "t\u00e9\n", "user": {"login": "\ud83d\ude00"}})",
      R"({"token": "t", "x": )" + deep + "}",
      R"({"token": "t", "user": {"keys": [)" + deep + "]}}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto want = loginAsDocument(text);
    auto got = panel::readLoginAnswer(text);
    ASSERT_EQ(bool(got), bool(want)) << (got ? want.error().message() : got.error().message());
    if (want) {
      EXPECT_EQ(got->token, want->token);
      EXPECT_EQ(got->login, want->login);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }

  // An oversized list is refused, but only once the answer has been read whole and its names found
  // sound, as the document's parse would have gone first.
  std::string nulls = "null";
  // One null is there already, so this makes kMaxKeys + 1 entries, one more than allowed.
  for (size_t i = 0; i < panel::kMaxKeys; ++i) nulls += ",null";
  auto over = panel::readLoginAnswer(R"({"token": "t", "user": {"keys": [)" + nulls + "]}}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the key list has more than 100000 keys; refusing it");
  // Both texts hold the oversized list first and another error after it: a token of the wrong
  // type, and then broken JSON. In both the later error must win over the size.
  const std::string afterwards[] = {R"({"user": {"keys": [)" + nulls + R"(]}, "token": 5})",
                                    R"({"user": {"keys": [)" + nulls + "]}, \"token\": }"};
  for (const std::string& text : afterwards) {
    auto got = panel::readLoginAnswer(text);
    auto want = jsonx::parse(text);
    ASSERT_FALSE(got);
    // If the text parses, the token's type is the error to expect; if not, it is the parser's own
    // message.
    EXPECT_EQ(got.error().message(), want ? "json: cannot unmarshal number into field token of type string"
                                          : want.error().message());
  }
}

TEST(PanelKeyStream, KeepsOnlyWhatIsAskedForAndRefusesAnOversizedList) {
  auto onlyA = [](const panel::Key& k) { return k.Name == "a"; };
  // The null entry becomes a key with an empty name, so the filter drops it along with "b".
  auto kept = panel::decodeKeys(R"([{"name": "b"}, {"name": "a", "id": 2}, null])", {}, onlyA);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<panel::Key>{{2, "a", "", "", "", false}}));
  // A key left out still fails the list when one of its members has the wrong type.
  EXPECT_FALSE(panel::decodeKeys(R"([{"name": "a"}, {"name": "b", "id": "x"}])", {}, onlyA));

  // Builds a list of n nulls, such as [null,null] for 2. Each null counts as a key, which makes
  // this the shortest way to reach the limit.
  auto list = [](size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",null" : "null";
    return text + "]";
  };
  auto full = panel::decodeKeys(list(panel::kMaxKeys));
  ASSERT_TRUE(full) << full.error().message();
  // The limit itself is still allowed; one entry more makes the call below fail, and no shortened
  // list is returned.
  EXPECT_EQ(full->size(), panel::kMaxKeys);
  auto over = panel::decodeKeys(list(panel::kMaxKeys + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the key list has more than 100000 keys; refusing it");
}

}  // namespace
