// The HTTP client against our panel emulator over real TLS on loopback.
#include "httpc/httpc.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/cancel.h"
#include "base/files.h"
#include "base/log.h"
#include "httpc/proxy.h"
#include "httpc/testhooks.h"
#include "support/emulator.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using jsonx::Json;
using testing_support::PanelEmulator;
using testing_support::ScopedEnv;

const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// Every test starts from a fresh process state: no proxy variables, the certificate files of the
// real rule replaced by paths that do not exist, and the system pool pointed at the emulator's CA.
class HttpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) env_.set(name, std::nullopt);
    env_.set("SSL_CERT_FILE", panel_.caPath());
    env_.set("SSL_CERT_DIR", dir_.path());
    httpc::testhooks::resetProcessState();
    httpc::testhooks::setRootFiles({dir_ / "missing-1.pem", dir_ / "missing-2.pem"});
  }
  void TearDown() override { httpc::testhooks::resetProcessState(); }

  static httpc::Request get(const std::string& url) {
    httpc::Request r;
    r.url = url;
    return r;
  }

  files::TempDir dir_{"httpc-test"};
  ScopedEnv env_;
  PanelEmulator panel_;
};

TEST_F(HttpcTest, NonPositiveTimeoutMeans45Seconds) {
  EXPECT_EQ(httpc::New(0ms)->timeout(), 45s);
  EXPECT_EQ(httpc::New(-5s)->timeout(), 45s);
  EXPECT_EQ(httpc::New(20s)->timeout(), 20s);
}

TEST_F(HttpcTest, SpeaksHttp11EvenWhenServerOffersH2) {
  auto client = httpc::New(10s);
  httpc::Request r = get(panel_.baseURL() + "/nowhere?x=1");
  r.headers = {{"X-Probe", "1"}};
  auto resp = client->Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["alpn"], "http/1.1");
  EXPECT_EQ(reqs[0]["query"], "x=1");
  EXPECT_EQ(PanelEmulator::header(reqs[0], "X-Probe"), "1");
  // curl's own defaults are not sent where the caller gave none.
  EXPECT_EQ(PanelEmulator::header(reqs[0], "Accept"), "");
  EXPECT_EQ(PanelEmulator::header(reqs[0], "Expect"), "");
}

TEST_F(HttpcTest, PostsBodyAndReturnsHeaders) {
  panel_.setConfig(Json{{"faults", {{"POST /echo", {{"status", 201}, {"body", "made"}, {"headers", {{"X-Id", "7"}}}}}}}});
  httpc::Request r = get(panel_.baseURL() + "/echo");
  r.method = "POST";
  r.body = R"({"a":1})";
  auto resp = httpc::New(10s)->Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "made");
  bool found = false;
  for (const auto& [k, v] : resp->headers) found |= (k == "X-Id" && v == "7");
  EXPECT_TRUE(found);
  EXPECT_EQ(panel_.requests().at(0)["body"], R"({"a":1})");
}

TEST_F(HttpcTest, DecompressesGzipTransparently) {
  panel_.setConfig(Json{{"faults", {{"/z", {{"body", std::string(5000, 'z')}, {"gzip", true}}}}}});
  auto resp = httpc::New(10s)->Do(get(panel_.baseURL() + "/z"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, std::string(5000, 'z'));
}

TEST_F(HttpcTest, BodyLimitStopsReadingWithoutError) {
  panel_.setConfig(Json{{"faults", {{"/big", {{"oversize", 9 * 1024 * 1024}}}}}});
  httpc::Request r = get(panel_.baseURL() + "/big");
  r.bodyLimit = 8 * 1024 * 1024;
  auto resp = httpc::New(30s)->Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body.size(), 8u * 1024 * 1024);
}

TEST_F(HttpcTest, FaultsBecomeClearErrors) {
  struct Case {
    const char* name;
    Json fault;
    const char* expect;  // a piece of the error text
  };
  const Case cases[] = {
      {"hang past the timeout", {{"hang", 20}}, "timed out"},
      {"reset connection", {{"reset", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.setConfig(Json{{"faults", {{"*", c.fault}}}});
    auto started = std::chrono::steady_clock::now();
    auto resp = httpc::New(1500ms)->Do(get(panel_.baseURL() + "/x"));
    ASSERT_FALSE(resp);
    EXPECT_FALSE(resp.error().message().empty());
    EXPECT_NE(resp.error().message().find(c.expect), std::string::npos) << resp.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  }
}

TEST_F(HttpcTest, RefusesCertificateFromUnknownCA) {
  panel_.setConfig(Json{{"server_cert", "unknown_ca"}});
  auto resp = httpc::New(10s)->Do(get(panel_.baseURL() + "/"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
}

TEST_F(HttpcTest, RedirectOnTheSameHostKeepsAuthorization) {
  panel_.setConfig(Json{{"faults", {{"/same", {{"status", 302}, {"headers", {{"Location", "/landing"}}}}}}}});
  auto client = httpc::New(10s);

  httpc::Request r = get(panel_.baseURL() + "/same");
  r.headers = {{"Authorization", "Bearer secret"}};
  auto resp = client->Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/landing");
  EXPECT_EQ(PanelEmulator::header(reqs[1], "Authorization"), "Bearer secret");
}

TEST_F(HttpcTest, RedirectToAnotherHostDropsAuthorization) {
  // One certificate directory for both servers, so one CA covers both hops.
  PanelEmulator::Options opts;
  opts.certDir = panel_.certDir();
  PanelEmulator other(opts);
  std::string otherURL = "https://localhost:" + std::to_string(other.port()) + "/landing";
  panel_.setConfig(Json{{"faults", {{"/away", {{"status", 302}, {"headers", {{"Location", otherURL}}}}}}}});
  httpc::Request r = get(panel_.baseURL() + "/away");
  r.headers = {{"Authorization", "Bearer secret"}};
  auto resp = httpc::New(10s)->Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);  // the other server has no such route
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/landing");
  EXPECT_EQ(PanelEmulator::header(reqs[0], "Authorization"), "");
}

TEST_F(HttpcTest, RedirectToPlainHttpIsNeverFollowed) {
  // A real plain-HTTP listener: whatever reached it would have travelled in the clear.
  PanelEmulator::Options opts;
  opts.plain = true;
  PanelEmulator plain(opts);
  const std::string landing = plain.baseURL() + "/landing";
  struct Case {
    const char* name;
    int status;
    std::string from;  // the server that answers with the redirect
  };
  const std::vector<Case> cases = {
      {"301 from https", 301, panel_.baseURL()},
      {"302 from https", 302, panel_.baseURL()},
      {"307 from https", 307, panel_.baseURL()},
      {"308 from https", 308, panel_.baseURL()},
      // Plain http to this machine is allowed, but a redirect still never leads to plain http.
      {"307 from plain loopback http", 307, plain.baseURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json faults = {{"faults", {{"/login", {{"status", c.status}, {"headers", {{"Location", landing}}}}}}}};
    panel_.setConfig(faults);
    plain.setConfig(faults);
    plain.clearRequests();
    httpc::Request r = get(c.from + "/login");
    r.method = "POST";
    r.body = R"({"login":"alice","password":"s3cret"})";
    r.headers = {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}};
    auto resp = httpc::New(10s)->Do(r);
    ASSERT_FALSE(resp) << "status " << resp->status;
    EXPECT_EQ(resp.error().message(),
              "refusing to follow a redirect to plain http (127.0.0.1): only https redirects are followed");
    auto reached = plain.requests();
    if (c.from == plain.baseURL()) {
      ASSERT_EQ(reached.size(), 1u) << "only the first request, which the caller chose to send";
      EXPECT_EQ(reached[0]["path"], "/login");
    } else {
      EXPECT_TRUE(reached.empty()) << reached.size() << " request(s) in the clear, the first to "
                                   << reached[0]["path"];
    }
  }
}

TEST_F(HttpcTest, RedirectFromPlainHttpToHttpsIsFollowed) {
  PanelEmulator::Options opts;
  opts.plain = true;
  PanelEmulator plain(opts);
  plain.setConfig(
      Json{{"faults", {{"/up", {{"status", 308}, {"headers", {{"Location", panel_.baseURL() + "/tls"}}}}}}}});
  auto resp = httpc::New(10s)->Do(get(plain.baseURL() + "/up"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  ASSERT_EQ(panel_.requests().size(), 1u);
  EXPECT_EQ(panel_.requests()[0]["alpn"], "http/1.1");
}

TEST_F(HttpcTest, AUrlWithoutASchemeIsSpokenToOverTls) {
  auto resp = httpc::New(10s)->Do(get("127.0.0.1:" + std::to_string(panel_.port()) + "/bare"));
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/bare");
  EXPECT_EQ(reqs[0]["alpn"], "http/1.1");
}

TEST(HttpcSecureTransport, SecretsGoOverHttpsOrToThisMachineOnly) {
  struct Case {
    const char* url;
    const char* refusedHost;  // nullptr: allowed
  };
  const Case cases[] = {
      {"https://panel.example/api/client/login", nullptr},
      {"HTTPS://panel.example", nullptr},
      {"panel.example/api", nullptr},  // no scheme: curl is told to use https
      {"http://127.0.0.1:8080/api", nullptr},
      {"http://127.200.3.4/", nullptr},
      {"http://[::1]:8080/", nullptr},
      {"http://localhost:1/", nullptr},
      {"HTTP://LocalHost/", nullptr},
      {"http://panel.example/api/client/login", "panel.example"},
      {"Http://panel.example:80", "panel.example"},
      {"http://user:pw@panel.example/", "panel.example"},
      {"http://128.0.0.1/", "128.0.0.1"},
      {"http://10.0.0.1/", "10.0.0.1"},
      {"http://[::2]/", "::2"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://localhost.panel.example/", "localhost.panel.example"},
      {"http://127.0.0.1.panel.example/", "127.0.0.1.panel.example"},
  };
  for (const auto& c : cases) {
    auto ok = httpc::requireSecureTransport(c.url, "the password");
    if (!c.refusedHost) {
      EXPECT_TRUE(ok) << c.url << ": " << ok.error().message();
      continue;
    }
    ASSERT_FALSE(ok) << c.url;
    EXPECT_EQ(ok.error().message(), std::string("refusing to send the password over plain http to ") +
                                        c.refusedHost + ": use https")
        << c.url;
  }
}

TEST_F(HttpcTest, ReusesIdleConnections) {
  auto client = httpc::New(10s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Do(get(panel_.baseURL() + "/again")));
  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["client_port"], reqs[2]["client_port"]);
  // A later client (the relay settings, a download) reuses it too, even after the first is gone.
  client.reset();
  ASSERT_TRUE(httpc::New(10s)->Do(get(panel_.baseURL() + "/other")));
  EXPECT_EQ(panel_.requests().at(3)["client_port"], reqs[0]["client_port"]);
  // Closed once the exchanges are over: the next one needs a connection of its own.
  httpc::closeIdleConnections();
  ASSERT_TRUE(httpc::New(10s)->Do(get(panel_.baseURL() + "/after")));
  EXPECT_NE(panel_.requests().at(4)["client_port"], reqs[0]["client_port"]);
}

TEST_F(HttpcTest, ConcurrentRequestsOnOneClient) {
  auto client = httpc::New(20s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto resp = client->Do(get(panel_.baseURL() + "/t" + std::to_string(i)));
        if (resp && resp->status == 404) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

// ---- address families ----

TEST_F(HttpcTest, ReachesIPv6OnlyHostThroughFallback) {
  PanelEmulator::Options opts;
  opts.host = "::1";
  opts.certDir = panel_.certDir();
  PanelEmulator v6(opts);
  // By address and by a name that has only an IPv6 address.
  httpc::testhooks::setResolveOverrides({"panel.test:" + std::to_string(v6.port()) + ":[::1]"});
  auto client = httpc::New(10s);
  for (const std::string& url : {v6.baseURL() + "/literal", "https://panel.test:" + std::to_string(v6.port()) + "/name"}) {
    auto resp = client->Do(get(url));
    ASSERT_TRUE(resp) << url << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 404);
  }
  auto reqs = v6.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["client"], "::1");
  EXPECT_EQ(reqs[1]["path"], "/name");
}

TEST_F(HttpcTest, PrefersIPv4WhenTheNameHasBothFamilies) {
  PanelEmulator::Options opts;
  opts.host = "::1";
  opts.port = panel_.port();
  opts.certDir = panel_.certDir();
  PanelEmulator v6(opts);
  // Left to itself curl would try the IPv6 address first.
  std::string port = std::to_string(panel_.port());
  httpc::testhooks::setResolveOverrides({"panel.test:" + port + ":[::1],127.0.0.1"});
  auto client = httpc::New(10s);
  for (int i = 0; i < 3; ++i) {
    auto resp = client->Do(get("https://panel.test:" + port + "/both"));
    ASSERT_TRUE(resp) << resp.error().message();
  }
  EXPECT_EQ(panel_.requests().size(), 3u);
  EXPECT_TRUE(v6.requests().empty());
}

// ---- trust roots ----

TEST_F(HttpcTest, TrustRootsComeFromTheFirstUsableFile) {
  std::string ca = testing_support::readFile(panel_.caPath());
  struct Case {
    const char* name;
    std::string first;   // content of the first file ("" = absent)
    std::string second;  // content of the second file
    int expectFile;      // 1, 2, or 0 for the system pool
  };
  const Case cases[] = {
      {"first valid", ca, "", 1},
      {"first garbage, second valid", "not a certificate\n", ca, 2},
      {"first broken PEM, second valid", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ca, 2},
      {"first empty, second valid", "", ca, 2},
      {"neither", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = dir_ / "first.pem", second = dir_ / "second.pem";
    (void)files::removeIfExists(first);
    (void)files::removeIfExists(second);
    if (!c.first.empty() || c.expectFile == 2) testing_support::writeFile(first, c.first);
    if (!c.second.empty()) testing_support::writeFile(second, c.second);
    httpc::testhooks::resetProcessState();
    httpc::testhooks::setRootFiles({first, second});
    // With a file in use the system pool must not matter: point it at nothing.
    env_.set("SSL_CERT_FILE", c.expectFile ? dir_ / "none.pem" : panel_.caPath());
    LogCapture log;
    auto resp = httpc::New(10s)->Do(get(panel_.baseURL() + "/"));
    EXPECT_TRUE(resp) << resp.error().message();
    std::string want = c.expectFile == 1   ? "[cli] TLS roots from " + first
                       : c.expectFile == 2 ? "[cli] TLS roots from " + second
                                           : "[cli] TLS roots: system cert pool (prefer file-backed if sudo login hangs)";
    EXPECT_EQ(log.lines(), std::vector<std::string>{want});
  }
}

TEST_F(HttpcTest, SystemPoolLineLoggedOnceAndVerificationIsReal) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) httpc::New(10s);
  EXPECT_EQ(log.lines().size(), 1u);
  // The roots were fixed by the first New: the system pool holds the emulator's CA...
  EXPECT_TRUE(httpc::New(10s)->Do(get(panel_.baseURL() + "/")));
  // ...and without it the same server is refused.
  httpc::testhooks::resetProcessState();
  httpc::testhooks::setRootFiles({dir_ / "missing.pem"});
  env_.set("SSL_CERT_FILE", dir_ / "none.pem");
  auto resp = httpc::New(10s)->Do(get(panel_.baseURL() + "/"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
}

// ---- proxies ----

class HttpcProxyTest : public HttpcTest {
 protected:
  HttpcProxyTest() : proxy_(proxyOptions()) {
    // "panel.test" resolves only inside the proxy, so a request that reaches the panel under that
    // name went through the proxy.
    proxy_.setConfig(Json{{"proxy_hosts", {{"panel.test", "127.0.0.1"}}}});
  }
  static PanelEmulator::Options proxyOptions() {
    PanelEmulator::Options o;
    o.proxy = true;
    return o;
  }
  std::string proxyURL(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(proxy_.port());
  }
  std::string panelTestURL(const std::string& path) const {
    return "https://panel.test:" + std::to_string(panel_.port()) + path;
  }
  PanelEmulator proxy_;
};

TEST_F(HttpcProxyTest, HttpsProxyIsUsedAndNotedWithPasswordMasked) {
  env_.set("HTTPS_PROXY", "  " + proxyURL("user:s3cret@") + "  ");
  LogCapture log;
  auto client = httpc::New(10s);
  EXPECT_FALSE(log.contains("note:")) << "the note belongs to the first request, not to New";
  auto resp = client->Do(get(panelTestURL("/via-proxy")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "CONNECT");
  EXPECT_EQ(seen[0]["path"], "panel.test:" + std::to_string(panel_.port()));
  EXPECT_EQ(panel_.requests().at(0)["path"], "/via-proxy");
  std::string note = "[cli] note: HTTPS_PROXY is set (" + proxyURL("user:xxxxx@") +
                     ") — can break sudo networking; unset if login hangs";
  EXPECT_TRUE(log.contains(note)) << log.text();
  EXPECT_FALSE(log.contains("s3cret"));
  // Once per process.
  log.clear();
  ASSERT_TRUE(client->Do(get(panelTestURL("/again"))));
  EXPECT_FALSE(log.contains("note:"));
}

TEST_F(HttpcProxyTest, HttpProxyForwardsPlainRequests) {
  PanelEmulator::Options o;
  o.plain = true;
  PanelEmulator plain(o);
  env_.set("http_proxy", proxyURL());
  env_.set("HTTPS_PROXY", "http://127.0.0.1:1");  // not for http URLs
  auto resp = httpc::New(10s)->Do(get("http://panel.test:" + std::to_string(plain.port()) + "/plain"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0]["method"], "GET");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0]["path"], "/plain");
}

TEST_F(HttpcProxyTest, DirectConnectionsWhereTheRuleSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool loopbackURL;  // request the panel by its address instead of "panel.test"
  };
  const Case cases[] = {
      {"only ALL_PROXY", {{"ALL_PROXY", proxyURL()}}, false},
      {"only all_proxy", {{"all_proxy", proxyURL()}}, false},
      {"NO_PROXY names the host", {{"HTTPS_PROXY", proxyURL()}, {"NO_PROXY", "example.org, panel.test"}}, false},
      {"no_proxy names the domain", {{"https_proxy", proxyURL()}, {"no_proxy", ".test"}}, false},
      {"NO_PROXY star", {{"HTTPS_PROXY", proxyURL()}, {"NO_PROXY", "*"}}, false},
      {"loopback host", {{"HTTPS_PROXY", proxyURL()}}, true},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", proxyURL()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    httpc::testhooks::resetProcessState();
    httpc::testhooks::setRootFiles({dir_ / "missing.pem"});
    proxy_.clearRequests();
    panel_.clearRequests();
    auto resp = httpc::New(10s)->Do(get(c.loopbackURL ? panel_.baseURL() + "/direct" : panelTestURL("/direct")));
    EXPECT_TRUE(proxy_.requests().empty());
    if (c.loopbackURL) {
      EXPECT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(panel_.requests().size(), 1u);
    } else {
      // Direct, "panel.test" does not resolve: the request fails without touching the proxy.
      EXPECT_FALSE(resp);
    }
  }
}

TEST_F(HttpcProxyTest, NotesFollowTheVariableOrder) {
  env_.set("http_proxy", "http://SECRET@h.example:3128");
  env_.set("HTTPS_PROXY", "http://s.example:3128");
  env_.set("ALL_PROXY", "socks5://a:b@all.example:1080");
  env_.set("https_proxy", " \t ");  // white space only: no note
  LogCapture log;
  (void)httpc::New(2s)->Do(get(panel_.baseURL() + "/"));
  std::vector<std::string> notes;
  for (const auto& l : log.lines()) {
    if (l.starts_with("[cli] note:")) notes.push_back(l);
  }
  const std::string tail = ") — can break sudo networking; unset if login hangs";
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "[cli] note: HTTPS_PROXY is set (http://s.example:3128" + tail,
                       "[cli] note: http_proxy is set (http://xxxxx@h.example:3128" + tail,
                       "[cli] note: ALL_PROXY is set (socks5://a:xxxxx@all.example:1080" + tail,
                   }));
  EXPECT_FALSE(log.contains("SECRET")) << log.text();
}

TEST(HttpcProxyRule, NoProxyMatching) {
  struct Case {
    const char* host;
    int port;
    const char* noProxy;
    bool bypass;
  };
  const Case cases[] = {
      {"panel.test", 443, "panel.test", true},
      {"api.panel.test", 443, "panel.test", true},
      {"xpanel.test", 443, "panel.test", false},
      {"panel.test", 443, ".panel.test", false},
      {"a.panel.test", 443, ".panel.test", true},
      {"a.panel.test", 443, "*.panel.test", true},
      {"PANEL.test", 443, " Panel.Test ", true},
      {"panel.test", 443, "panel.test:8443", false},
      {"panel.test", 8443, "panel.test:8443", true},
      {"10.1.2.3", 443, "10.0.0.0/8", true},
      {"11.1.2.3", 443, "10.0.0.0/8", false},
      {"192.0.2.7", 443, "192.0.2.7", true},
      {"2001:db8::1", 443, "2001:db8::/32", true},
      {"anything", 80, "a.example,*", true},
      {"panel.test", 443, "", false},
      {"panel.test", 443, ",,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpc::bypassProxy(c.host, c.port, c.noProxy), c.bypass) << c.host << " / " << c.noProxy;
  }
}

TEST(HttpcProxyRule, MasksTheSecretOfTheUserInformation) {
  struct Case {
    const char* value;
    const char* logged;
  };
  const Case cases[] = {
      {"http://u:p@h:1", "http://u:xxxxx@h:1"},
      {"u:p:q@h:1", "u:xxxxx@h:1"},
      {"http://u:p@x@h", "http://u:xxxxx@h"},
      {"http://u:@h:1", "http://u:xxxxx@h:1"},
      // A user name alone is often a token: all of it is masked.
      {"http://SECRET@h:1", "http://xxxxx@h:1"},
      {"SECRET@h:1", "xxxxx@h:1"},
      {"socks5://SECRET@h:1/", "socks5://xxxxx@h:1/"},
      {"http://@h:1", "http://xxxxx@h:1"},
      // No user information: nothing to mask, an "@" after the authority is not one.
      {"http://h:1", "http://h:1"},
      {"http://h:1/a@b", "http://h:1/a@b"},
      {"http://h:1?x=a@b", "http://h:1?x=a@b"},
      {"h:1", "h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpc::maskProxyURL(c.value), c.logged) << c.value;
}

// ---- shutdown ----

TEST(HttpcCancel, ShutdownEndsATransferPromptly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shutdown request cannot be withdrawn, so it is made in a child process of its own.
  EXPECT_EXIT(
      {
        PanelEmulator panel;
        ScopedEnv env("SSL_CERT_FILE", panel.caPath());
        httpc::testhooks::setRootFiles({"/nonexistent/cert.pem"});
        panel.setConfig(Json{{"faults", {{"*", {{"hang", 30}}}}}});
        auto client = httpc::New(60s);
        std::thread stopper([] {
          std::this_thread::sleep_for(500ms);
          cancel::request();
        });
        auto started = std::chrono::steady_clock::now();
        httpc::Request r;
        r.url = panel.baseURL() + "/slow";
        auto resp = client->Do(r);
        stopper.join();
        bool prompt = std::chrono::steady_clock::now() - started < 5s;
        bool ok = !resp && resp.error().message() == "request cancelled: shutting down" &&
                  resp.error().isCancelled() && prompt;
        panel.stop();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
