#include "xturn/xturn.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "support/testing.h"
#include "xturn/urlquery.h"

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;

namespace {

xturn::Config withLinks(std::vector<std::string> links, std::string single) {
  xturn::Config c;
  c.VKCallLinks = std::move(links);
  c.VKCallLink = std::move(single);
  return c;
}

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
  xturn::Config blank;
  xturn::Config repaired;
  repaired.LocalListenAddress = "127.0.0.1:9000";
  repaired.Threads = 12;
  repaired.Transport = "tcp";
  repaired.Mode = "udp";
  repaired.Obf = "rtpopus";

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

TEST(XturnLinks, PickCoversEveryLink) {
  auto c = withLinks({"https://1", "https://2", " https://3 ", "https://2"}, "");
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) seen.insert(xturn::PickVKCallLink(c));
  EXPECT_EQ(seen, (std::set<std::string>{"https://1", "https://2", "https://3"}));

  auto one = withLinks({}, " https://only ");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(xturn::PickVKCallLink(one), "https://only");
  EXPECT_EQ(xturn::PickVKCallLink(withLinks({" "}, "")), "");
}

TEST(XturnURL, ConfigURLTable) {
  struct Case {
    std::string url, service, want;
  };
  const std::vector<Case> cases = {
      {"https://p.example/api/r-eruz/config", "wg turn", "https://p.example/api/r-eruz/config?service_name=wg+turn"},
      {" https://p.example/c?z=1&a=b c&service_name=old&service_name=older ", "svc",
       "https://p.example/c?a=b+c&service_name=svc&z=1"},
      {"https://p.example/c?x=%2F&y=1+2", "a/b:c&d", "https://p.example/c?service_name=a%2Fb%3Ac%26d&x=%2F&y=1+2"},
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

TEST(XturnCache, SanitizeTable) {
  struct Case {
    std::string service, want;
  };
  const std::vector<Case> cases = {
      {"", "default"},       {"  \t", "default"},   {"wg-turn", "wg-turn"}, {" my_svc ", "my_svc"},
      {"a b/c", "a_b_c"},    {"../x", "___x"},      {"..", "__"},           {"Сервис", "______"},
      {"a\xff" "b", "a_b"},  {"ä:", "__"},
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
  EXPECT_EQ(xturn::LoadCached(dir.path(), " wg-turn "), c);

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
  for (std::string content : {"", "   \n", "null", "{\"host\": ", "[]", "\"x\"", "{\"threads\": \"12\"}",
                              "{\"threads\": 1.5}", "{\"vk_call_links\": [1]}", "{\"host\": 7}"}) {
    writeFile(path, content, 0600);
    EXPECT_FALSE(xturn::LoadCached(dir.path(), "svc")) << content;
    EXPECT_EQ(readFile(path), content) << "a damaged cache stays where it is";
  }
  EXPECT_FALSE(xturn::LoadCached(dir.path(), "absent"));
}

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

}  // namespace
