/*
 * Checks how a relay configuration is put together: from build defaults, from a JSON answer
 * fetched over HTTP, or from a copy cached on disk. Fetch adds the service name to the URL,
 * decodes the answer, repairs blank fields and stores the result under a file name derived from
 * the service. When the request or the answer fails, it returns the cached record, or the defaults
 * with an error if there is none. The pure steps are checked in tables, and the whole path runs
 * against a local emulator with a new data directory for each test.
 */
#include "xturn/xturn.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "httpc/testhooks.h"
#include "support/emulator.h"
#include "support/testing.h"
#include "xturn/urlquery.h"

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;

namespace {

// Leaves the other fields as a new Config has them, since the link functions are judged by these
// two alone.
xturn::Config withLinks(std::vector<std::string> links, std::string single) {
  xturn::Config c;
  c.VKCallLinks = std::move(links);
  c.VKCallLink = std::move(single);
  return c;
}

// The one link from the environment ends up both in the list and in the single field, the same
// agreement that Sync restores for other records.
TEST(XturnDefault, ComesFromBuildSettings) {
  ScopedEnv env("ZEPRA_DEFAULT_RELAY", "198.51.100.7:3478");
  env.set("ZEPRA_DEFAULT_VK_CALL_LINK", "https://vk.invalid/call/join/abc");
  env.set("ZEPRA_DEFAULT_OBF_KEY", std::string(64, 'a'));
  xturn::Config c = xturn::Default();
  EXPECT_EQ(c.Host, "198.51.100.7:3478");
  EXPECT_EQ(c.VKCallLinks, std::vector<std::string>{"https://vk.invalid/call/join/abc"});
  EXPECT_EQ(c.VKCallLink, "https://vk.invalid/call/join/abc");
  EXPECT_EQ(c.LocalListenAddress, "127.0.0.1:9000");
  EXPECT_EQ(c.Threads, 12);
  EXPECT_EQ(c.Transport, "tcp");
  EXPECT_EQ(c.Mode, "udp");
  EXPECT_EQ(c.Obf, "rtpopus");
  EXPECT_EQ(c.ObfKey, std::string(64, 'a'));
  EXPECT_EQ(c.ServiceName, "");
}

// The single link counts only when the list holds no usable entry. Entries are trimmed first, then
// blanks and repeats are dropped, with the first occurrence keeping its place.
TEST(XturnLinks, NormalizedTable) {
  struct Case {
    std::vector<std::string> links;
    std::string single;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{" ", "", "https://a", "https://a"}, "https://other", {"https://a"}},
      {{}, " https://one ", {"https://one"}},
      {{" ", "\t"}, "https://one", {"https://one"}},
      {{}, "  ", {}},
      {{" https://b ", "https://a", "https://b", "https://A"}, "", {"https://b", "https://a", "https://A"}},
      {{"https://x"}, "https://y", {"https://x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xturn::NormalizedVKCallLinks(withLinks(c.links, c.single)), c.want) << c.single;
  }
}

TEST(XturnSync, RepairsTable) {
  struct Case {
    xturn::Config in;
    xturn::Config want;
  };
  // A blank record gains five fields. Host, key, links and service name have no fallback here and
  // stay empty.
  xturn::Config blank;
  xturn::Config repaired;
  repaired.LocalListenAddress = "127.0.0.1:9000";
  repaired.Threads = 12;
  repaired.Transport = "tcp";
  repaired.Mode = "udp";
  repaired.Obf = "rtpopus";

  // A thread count of -3 and an address of spaces are treated like missing values, so the result
  // equals the repaired blank record.
  xturn::Config negative = blank;
  negative.Threads = -3;
  negative.LocalListenAddress = "  ";
  xturn::Config kept = blank;
  kept.Host = " 203.0.113.9:1 ";
  kept.LocalListenAddress = " 127.0.0.2:9100 ";
  kept.Threads = 4;
  kept.Transport = " udp";
  kept.Mode = "tcp";
  kept.Obf = "none";
  kept.ServiceName = "svc";
  kept.VKCallLinks = {"", "https://l1", "https://l1"};
  kept.VKCallLink = "https://l2";
  xturn::Config keptWant = kept;
  keptWant.VKCallLinks = {"https://l1"};
  keptWant.VKCallLink = "https://l1";

  const std::vector<Case> cases = {{blank, repaired}, {negative, repaired}, {kept, keptWant}};
  for (const auto& c : cases) {
    xturn::Config got = c.in;
    xturn::Sync(got);
    EXPECT_EQ(got, c.want);
    xturn::Sync(got);
    EXPECT_EQ(got, c.want) << "Sync must be idempotent";
  }
}

// The list has three distinct links after trimming. If the pick is uniformly random, the chance of
// missing a given one in 300 draws is (2/3)^300, about 1e-53, so the test does not fail by bad
// luck.
TEST(XturnLinks, PickCoversEveryLink) {
  auto c = withLinks({"https://1", "https://2", " https://3 ", "https://2"}, "");
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) seen.insert(xturn::PickVKCallLink(c));
  EXPECT_EQ(seen, (std::set<std::string>{"https://1", "https://2", "https://3"}));

  // With an empty list the single link is returned, trimmed. With nothing usable the result is an
  // empty string, which callers have to check for.
  auto one = withLinks({}, " https://only ");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(xturn::PickVKCallLink(one), "https://only");
  EXPECT_EQ(xturn::PickVKCallLink(withLinks({" "}, "")), "");
}

// A URL that parses gets its query rebuilt: keys sorted, values encoded anew, and earlier
// service_name values replaced by one. A blank service leaves the address without the parameter,
// and a blank URL stays empty whatever the service is.
TEST(XturnURL, ConfigURLTable) {
  struct Case {
    std::string url, service, want;
  };
  // In the second case z, a and two service_name values become "a=b+c&service_name=svc&z=1". A
  // fragment stays behind the query. For text that does not parse, the rest is left untouched and
  // the parameter is joined with "?", or with "&" if a query is already there.
  const std::vector<Case> cases = {
      {"https://p.example/api/r-eruz/config", "wg turn",
       "https://p.example/api/r-eruz/config?service_name=wg+turn"},
      {" https://p.example/c?z=1&a=b c&service_name=old&service_name=older ", "svc",
       "https://p.example/c?a=b+c&service_name=svc&z=1"},
      {"https://p.example/c?x=%2F&y=1+2", "a/b:c&d",
       "https://p.example/c?service_name=a%2Fb%3Ac%26d&x=%2F&y=1+2"},
      {"https://p.example/c?q=1", "  ", "https://p.example/c?q=1"},
      {"   ", "svc", ""},
      {"https://p.example:8443/c#frag", "s", "https://p.example:8443/c?service_name=s#frag"},
      {"https://p.example", "s", "https://p.example?service_name=s"},
      // Texts that do not parse as URLs get the parameter appended.
      {"https://p.example/%zz", "a b", "https://p.example/%zz?service_name=a+b"},
      {"https://p.example/%zz?k=v", "s", "https://p.example/%zz?k=v&service_name=s"},
      {"https://bad host/c", "s", "https://bad host/c?service_name=s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xturn::detail::configURL(c.url, c.service), c.want) << c.url;
  }
}

// The result serves as a file name, so slashes and dots must not survive: "../x" becomes "___x"
// and cannot lead out of the cache directory. A name that is blank after trimming maps to
// "default".
TEST(XturnCache, SanitizeTable) {
  struct Case {
    std::string service, want;
  };
  // Replacement goes by character, not by byte: the six Cyrillic letters take twelve bytes in
  // UTF-8 but give six underscores. An invalid byte counts as one character. The literal with \xff
  // is split because the hex escape would otherwise take in the "b" that follows.
  const std::vector<Case> cases = {
      {"", "default"},
      {"  \t", "default"},
      {"wg-turn", "wg-turn"},
      {" my_svc ", "my_svc"},
      {"a b/c", "a_b_c"},
      {"../x", "___x"},
      {"..", "__"},
      {"Сервис", "______"},
      {"a\xff"
       "b",
       "a_b"},
      {"ä:", "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(xturn::detail::sanitize(c.service), c.want) << c.service;
}

TEST(XturnCache, SaveAndLoadFormat) {
  files::TempDir dir;
  xturn::Config c = xturn::Default();
  c.Host = "203.0.113.5:443";
  c.VKCallLinks = {"https://a", "https://b"};
  c.VKCallLink = "https://a";
  c.ObfKey = "k";
  c.ServiceName = "wg-turn";
  ASSERT_TRUE(xturn::detail::saveCache(dir.path(), "wg-turn", c));
  const std::string path = dir / "cache/xturn/wg-turn.json";
  // Compared as exact text, which fixes the member order, the two-space indent and the absence of
  // a final newline.
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"host\": \"203.0.113.5:443\",\n"
            "  \"vk_call_links\": [\n"
            "    \"https://a\",\n"
            "    \"https://b\"\n"
            "  ],\n"
            "  \"vk_call_link\": \"https://a\",\n"
            "  \"local_listen_address\": \"127.0.0.1:9000\",\n"
            "  \"threads\": 12,\n"
            "  \"transport\": \"tcp\",\n"
            "  \"mode\": \"udp\",\n"
            "  \"obf\": \"rtpopus\",\n"
            "  \"obf_key\": \"k\",\n"
            "  \"service_name\": \"wg-turn\"\n"
            "}");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(dir / "cache"), 0755);
  EXPECT_EQ(fileMode(dir / "cache/xturn"), 0755);
  // Loading trims the service name just as the file name does, so the padded name finds the same
  // record.
  EXPECT_EQ(xturn::LoadCached(dir.path(), " wg-turn "), c);

  // An empty link list is still written, as [], whereas an empty service name is left out.
  xturn::Config empty;
  ASSERT_TRUE(xturn::detail::saveCache(dir.path(), "", empty));
  std::string text = readFile(dir / "cache/xturn/default.json");
  EXPECT_NE(text.find("\"vk_call_links\": [],"), std::string::npos) << text;
  EXPECT_EQ(text.find("service_name"), std::string::npos) << text;
  auto loaded = xturn::LoadCached(dir.path(), "");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Threads, 12) << "a cached record is repaired on load";
}

TEST(XturnCache, DamagedFilesReadAsNotFound) {
  files::TempDir dir;
  ASSERT_TRUE(files::mkdirAll(dir / "cache/xturn", 0755));
  const std::string path = dir / "cache/xturn/svc.json";
  // The contents range from an empty file through broken JSON and JSON that is not an object to
  // members of the wrong type. A number in quotes or with a fraction is not accepted as a thread
  // count, and one bad member spoils the whole record.
  for (std::string content : {"", "   \n", "null", "{\"host\": ", "[]", "\"x\"", "{\"threads\": \"12\"}",
                              "{\"threads\": 1.5}", "{\"vk_call_links\": [1]}", "{\"host\": 7}"}) {
    writeFile(path, content, 0600);
    EXPECT_FALSE(xturn::LoadCached(dir.path(), "svc")) << content;
    EXPECT_EQ(readFile(path), content) << "a damaged cache stays where it is";
  }
  EXPECT_FALSE(xturn::LoadCached(dir.path(), "absent"));
}

// Member names match regardless of case, null reads as an empty list, and unknown members are
// ignored. Decoding fills in no defaults, so the transport stays empty here; that repair is left
// to a later step.
TEST(XturnJson, DecodesIntoAnEmptyRecord) {
  auto parsed = jsonx::parse(R"({"HOST": "h:1", "vk_call_links": null, "threads": 0, "extra": {"a": 1}})");
  ASSERT_TRUE(parsed);
  auto c = xturn::fromJson(*parsed);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Host, "h:1");
  EXPECT_TRUE(c->VKCallLinks.empty());
  EXPECT_EQ(c->ObfKey, "");
  EXPECT_EQ(c->Transport, "");
}

// The relay configuration endpoint of a plain-HTTP emulator, with a data directory of its own.
class XturnFetch : public ::testing::Test {
 protected:
  XturnFetch() : emu(testing_support::PanelEmulator::Options{.plain = true}) {}
  std::string url() const { return emu.baseURL() + "/api/r-eruz/config"; }
  // Makes the emulator answer the configuration path as the given JSON describes, for instance
  // with a status of 502.
  void fault(const jsonx::Json& f) { emu.setConfig(jsonx::Json{{"faults", {{"/api/r-eruz/config", f}}}}); }
  // The host differs from the default one, so a test can tell a cached answer from the fallback.
  // The service name matches the one the tests request.
  xturn::Config cached() {
    xturn::Config c = xturn::Default();
    c.Host = "203.0.113.77:1000";
    c.ServiceName = "svc";
    return c;
  }

  testing_support::PanelEmulator emu;
  files::TempDir dir;
};

TEST_F(XturnFetch, SuccessIsRepairedTaggedAndCached) {
  emu.setConfig(jsonx::Json{{"xturn_by_service",
                             {{"wg turn",
                               {{"host", "198.51.100.1:3478"},
                                {"vk_call_links", {"", " https://a ", "https://a", " "}},
                                {"vk_call_link", "https://b"},
                                {"threads", 0},
                                {"local_listen_address", "  "}}}}}});
  auto got = xturn::Fetch(" " + url() + " ", "tok-123", "wg turn", dir.path());
  // The streamed message is evaluated only if the assertion fails, so a missing error is not
  // dereferenced here.
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.config.Host, "198.51.100.1:3478");
  EXPECT_EQ(got.config.VKCallLinks, std::vector<std::string>{"https://a"});
  EXPECT_EQ(got.config.VKCallLink, "https://a");
  EXPECT_EQ(got.config.Threads, 12);
  EXPECT_EQ(got.config.LocalListenAddress, "127.0.0.1:9000");
  EXPECT_EQ(got.config.Transport, "tcp");
  EXPECT_EQ(got.config.ObfKey, "") << "absent members are not filled from the defaults";
  EXPECT_EQ(got.config.ServiceName, "wg turn");
  // What is cached is the repaired and tagged record, not the raw answer. The space in the service
  // name becomes an underscore in the file name only.
  EXPECT_EQ(xturn::LoadCached(dir.path(), "wg turn"), got.config);
  EXPECT_TRUE(files::exists(dir / "cache/xturn/wg_turn.json"));

  auto requests = emu.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/api/r-eruz/config");
  EXPECT_EQ(r["query"], "service_name=wg+turn");
  using testing_support::PanelEmulator;
  // A GET without a body carries no Content-Type.
  EXPECT_EQ(PanelEmulator::header(r, "Accept"), "application/json");
  EXPECT_EQ(PanelEmulator::header(r, "Authorization"), "Bearer tok-123");
  EXPECT_EQ(PanelEmulator::header(r, "Content-Type"), "");
  EXPECT_EQ(PanelEmulator::header(r, "X-Client-App"), "");
}

// With no service requested, the name sent by the server is kept, yet the cache file is still
// named after the empty request, "default.json" and not "theirs.json". An empty token means no
// Authorization header, not an empty bearer value.
TEST_F(XturnFetch, NoServiceNoTokenAndAServiceNameFromTheServer) {
  emu.setConfig(jsonx::Json{{"xturn", {{"host", "h:1"}, {"service_name", "theirs"}}}});
  auto got = xturn::Fetch(url(), "", "", dir.path());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.config.ServiceName, "theirs");
  EXPECT_TRUE(files::exists(dir / "cache/xturn/default.json"));
  auto r = emu.requests().at(0);
  EXPECT_EQ(r["query"], "");
  EXPECT_EQ(testing_support::PanelEmulator::header(r, "Authorization"), "");
}

TEST_F(XturnFetch, FailureTableWithAndWithoutACache) {
  // The padding alone fills 2 MiB, so the members around it push a well-formed answer over the
  // limit.
  const std::string hugeButValid = std::string(2 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    jsonx::Json fault;  // null: the server is not there at all
    std::string error;  // without a cache; "" when only its presence is checked
  };
  const std::vector<Case> cases = {
      {"502", {{"status", 502}, {"json", {{"error", "bad gateway"}}}}, "xturn config HTTP 502"},
      {"404 plain", {{"status", 404}, {"body", "nope"}}, "xturn config HTTP 404"},
      {"garbage", {{"garbage", true}}, ""},
      {"null body", {{"json", nullptr}}, ""},
      {"wrong type", {{"json", {{"threads", "12"}}}}, ""},
      // Answers that decode but name no relay.
      {"an empty object", {{"json", jsonx::Json::object()}}, "xturn config has no host"},
      {"a blank host", {{"json", {{"host", " \t"}, {"threads", 4}}}}, "xturn config has no host"},
      {"a list", {{"json", jsonx::Json::array()}}, ""},
      {"a maintenance page", {{"body", "<html><body>Back soon</body></html>"}}, ""},
      {"over 2 MiB", {{"json", {{"host", "h:1"}, {"pad", hugeButValid}}}}, ""},
      {"oversized", {{"oversize", 3 * 1024 * 1024}}, ""},
      {"reset", {{"reset", true}}, ""},
      {"refused", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = url();
    // A null fault stands for no server: the URL points to a local port where the connection is
    // expected to be refused.
    if (c.fault.is_null()) {
      target = "http://127.0.0.1:1/api/r-eruz/config";
    } else {
      fault(c.fault);
    }
    // A new directory for each case, so that the record saved further down cannot cover up the
    // next case's failure.
    files::TempDir data;
    auto bare = xturn::Fetch(target, "t0k", "svc", data.path());
    EXPECT_EQ(bare.config, xturn::Default());
    ASSERT_TRUE(bare.error);
    if (!c.error.empty()) {
      EXPECT_EQ(bare.error->message(), c.error);
    }
    EXPECT_FALSE(files::exists(data / "cache")) << "a failed fetch caches nothing";

    // The same failure is repeated with a record on disk. It now goes unreported: the cached
    // configuration comes back and the error is unset, so callers cannot tell it from a successful
    // fetch.
    ASSERT_TRUE(xturn::detail::saveCache(data.path(), "svc", cached()));
    auto covered = xturn::Fetch(target, "t0k", "svc", data.path());
    EXPECT_FALSE(covered.error) << covered.error->message();
    EXPECT_EQ(covered.config, cached());
  }
}

// The body with an empty pad is measured first, and 64 bytes are set aside for differences in how
// the emulator encodes it. The compact form comes to 2097152 - 64 = 2097088 bytes.
TEST_F(XturnFetch, JustUnderTheLimitStillDecodes) {
  jsonx::Json body = {{"host", "h:1"}, {"pad", ""}};
  const size_t overhead = jsonx::encodeCompact(body).size() + 64;
  body["pad"] = std::string(2 * 1024 * 1024 - overhead, 'x');
  fault({{"json", body}});
  auto got = xturn::Fetch(url(), "", "svc", dir.path());
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.config.Host, "h:1");
}

// A blank or malformed URL is a settings mistake and not an outage, so it is reported even though
// a usable record for "svc" is on disk. The second URL lacks the bracket that closes its IPv6
// host.
TEST_F(XturnFetch, UnusableURLsNeverUseTheCache) {
  ASSERT_TRUE(xturn::detail::saveCache(dir.path(), "svc", cached()));
  auto empty = xturn::Fetch("  ", "t0k", "svc", dir.path());
  EXPECT_EQ(empty.config, xturn::Default());
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->message(), "empty R-ERUZ config URL");

  auto bad = xturn::Fetch("http://[::1/x", "t0k", "svc", dir.path());
  EXPECT_EQ(bad.config, xturn::Default());
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->message().find("missing ']' in host"), std::string::npos) << bad.error->message();
  EXPECT_TRUE(emu.requests().empty());
}

TEST_F(XturnFetch, TheTokenGoesOverPlainHttpOnlyToThisMachine) {
  emu.setConfig(jsonx::Json{{"xturn", {{"host", "198.51.100.1:3478"}}}});
  // "panel.test" leads to the same real listener by a name that is not a loopback host.
  const std::string port = std::to_string(emu.port());
  httpc::testhooks::setResolveOverrides({"panel.test:" + port + ":127.0.0.1"});
  // Clears the override on every way out, including an early return from a failed ASSERT, so that
  // it does not reach later tests.
  struct Forget {
    ~Forget() { httpc::testhooks::setResolveOverrides({}); }
  } forget;
  const std::string remote = "http://panel.test:" + port + "/api/r-eruz/config";

  // The refusal comes before the connection, which the emulator's empty request log confirms.
  auto refused = xturn::Fetch(remote, "t0k", "svc", dir.path());
  EXPECT_EQ(refused.config, xturn::Default());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(),
            "refusing to send the relay token over plain http to panel.test: use https");
  EXPECT_TRUE(emu.requests().empty());

  // Without a token nothing secret travels; on this machine the token may.
  EXPECT_FALSE(xturn::Fetch(remote, "", "svc", dir.path()).error);
  auto local = xturn::Fetch(url(), "t0k", "svc", dir.path());
  EXPECT_FALSE(local.error);
  EXPECT_EQ(local.config.Host, "198.51.100.1:3478");
  // Only two of the three calls reached the emulator: first the remote one without a token, then
  // the local one with it.
  auto seen = emu.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(testing_support::PanelEmulator::header(seen[0], "Authorization"), "");
  EXPECT_EQ(testing_support::PanelEmulator::header(seen[1], "Authorization"), "Bearer t0k");
}

// The token is placed in the URL itself, behind an invalid escape, so an error that quotes the URL
// would reveal it. The loopback host keeps the plain-http refusal from answering first, and
// "[token]" in the message shows that the text was masked and not merely left out.
TEST_F(XturnFetch, TheTokenNeverShowsInAnError) {
  const std::string token = "tok-0123456789abcdefghijklm";
  auto got = xturn::Fetch("http://127.0.0.1:1/%zz" + token, token, "svc", dir.path());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message().find(token), std::string::npos) << got.error->message();
  EXPECT_NE(got.error->message().find("[token]"), std::string::npos) << got.error->message();
}

}  // namespace
