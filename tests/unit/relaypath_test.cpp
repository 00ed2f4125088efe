#include "relaypath/relaypath.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/rfc3339.h"
#include "relaypath/memory.h"
#include "relaypath/silence.h"

namespace relaypath {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

const Clock::time_point t0{};
const std::vector<std::string> kLinks = {"https://call/a", "https://call/b", "https://call/c"};

TEST(RelayPaths, OrderPutsTheRememberedFirstAndCoolingLast) {
  struct Case {
    const char* name;
    std::optional<size_t> preferred;
    std::vector<std::pair<size_t, std::chrono::seconds>> failedAt;  // path, when it failed
    std::chrono::seconds now;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"fresh: the settings' order", {}, {}, 0s, {0, 1, 2}},
      {"remembered first", 2, {}, 0s, {2, 0, 1}},
      {"a failed path goes last", {}, {{0, 0s}}, 1s, {1, 2, 0}},
      {"cool-down beats memory", 2, {{2, 0s}}, 10s, {0, 1, 2}},
      {"cooling paths by the end of their cool-down", {}, {{1, 0s}, {0, 60s}}, 61s, {2, 1, 0}},
      {"all cooling: still every path", 1, {{1, 0s}, {2, 10s}, {0, 20s}}, 30s, {1, 2, 0}},
      {"cool-down over: back in the settings' order", {}, {{0, 0s}}, 300s, {0, 1, 2}},
      {"cool-down over: the remembered first again", 1, {{1, 0s}}, 300s, {1, 0, 2}},
      {"just before its end it still cools", {}, {{0, 0s}}, 299s, {1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths paths(kLinks);
    paths.prefer(c.preferred);
    for (auto [path, at] : c.failedAt) paths.noteFailed(path, t0 + at);
    EXPECT_EQ(paths.order(t0 + c.now), c.want);
  }
}

TEST(RelayPaths, CoolDownClock) {
  Paths paths(kLinks, Policy{.coolDown = 5min});
  paths.noteFailed(1, t0 + 10s);
  EXPECT_TRUE(paths.coolingDown(1, t0 + 10s));
  EXPECT_TRUE(paths.coolingDown(1, t0 + 10s + 5min - 1ms));
  EXPECT_FALSE(paths.coolingDown(1, t0 + 10s + 5min));
  // A later failure starts the clock again.
  paths.noteFailed(1, t0 + 4min);
  EXPECT_TRUE(paths.coolingDown(1, t0 + 8min));
  // Traffic through it ends the cool-down at once and makes it the first choice.
  paths.noteWorked(1);
  EXPECT_FALSE(paths.coolingDown(1, t0 + 4min));
  EXPECT_EQ(paths.order(t0 + 4min), (std::vector<size_t>{1, 0, 2}));

  // A single path has nothing to step aside for: it never cools.
  Paths one({"https://call/only"});
  one.noteFailed(0, t0);
  EXPECT_FALSE(one.coolingDown(0, t0 + 1s));
  EXPECT_EQ(one.order(t0 + 1s), std::vector<size_t>{0});
}

TEST(RelayPaths, FreshLinksKeepCoolDownAndPreferenceOfTheLinksThatStay) {
  Paths paths(kLinks);
  paths.noteWorked(2);
  paths.noteFailed(0, t0);
  paths.replaceLinks({"https://call/new", "https://call/c", "https://call/a"});
  EXPECT_EQ(paths.preferred(), 1u);
  EXPECT_TRUE(paths.coolingDown(2, t0 + 1s));
  EXPECT_EQ(paths.order(t0 + 1s), (std::vector<size_t>{1, 0, 2}));
  // The preferred link gone: no preference left.
  paths.replaceLinks({"https://call/x", "https://call/y"});
  EXPECT_EQ(paths.preferred(), std::nullopt);
  EXPECT_EQ(paths.order(t0 + 1s), (std::vector<size_t>{0, 1}));
}

TEST(RelayPaths, PassTriesEachPathOnceAndNamesEveryFailure) {
  Paths paths(kLinks);
  paths.prefer(1);
  Pass pass(paths, t0);
  std::vector<size_t> started;
  while (auto path = pass.next()) {
    started.push_back(*path);
    pass.failed(*path, "reason " + std::to_string(*path + 1));
  }
  EXPECT_EQ(started, (std::vector<size_t>{1, 0, 2}));
  EXPECT_TRUE(pass.over());
  EXPECT_EQ(pass.tried(), 3u);
  EXPECT_EQ(pass.summary(),
            "3 paths tried: path 2 of 3: reason 2; path 1 of 3: reason 1; path 3 of 3: reason 3");

  // A pass that begins with the failure of the running path does not start it again.
  Pass after(paths, t0, 1, "relay exited");
  EXPECT_EQ(after.next(), 0u);
  EXPECT_EQ(after.next(), 2u);
  EXPECT_EQ(after.next(), std::nullopt);

  Paths one({"https://call/only"});
  Pass single(one, t0);
  ASSERT_EQ(single.next(), 0u);
  single.failed(0, "timeout");
  EXPECT_EQ(single.next(), std::nullopt);
  EXPECT_EQ(single.summary(), "1 path tried: path 1 of 1: timeout");
}

const Network kHome{"192.168.1.1", "192.168.1.0/24"};
const Network kCafe{"10.0.0.1", "10.0.0.0/16"};
const sys_seconds kNow{std::chrono::days(20'000)};

std::string entryText(const std::string& gateway, const std::string& subnet, const std::string& path,
                      const std::string& at) {
  return R"({"gateway":")" + gateway + R"(","subnet":")" + subnet + R"(","path":")" + path +
         R"(","worked_at":")" + at + R"("})";
}

std::string rfc3339NowMinus(sys_seconds now, std::chrono::seconds ago) {
  return rfc3339::format({now - ago, 0});
}

std::string fileText(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"version":1,"networks":[)" + list + "]}";
}

TEST(RelayPathMemory, DamagedStaleAndOtherNetworksAreIgnored) {
  const std::string digestC = LinkDigest(kLinks[2]);
  const std::string fresh = rfc3339NowMinus(kNow, 1h);
  struct Case {
    const char* name;
    std::string text;
    Network network;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"remembered", fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, fresh)}), kHome, 2},
      {"another network", fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, fresh)}), kCafe, {}},
      {"same gateway, another subnet",
       fileText({entryText("192.168.1.1", "192.168.0.0/16", digestC, fresh)}),
       kHome,
       {}},
      {"stale",
       fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, rfc3339NowMinus(kNow, 31 * 24h))}),
       kHome,
       {}},
      {"dated far ahead",
       fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, rfc3339NowMinus(kNow, -48h))}),
       kHome,
       {}},
      {"a link no longer offered",
       fileText({entryText("192.168.1.1", "192.168.1.0/24", LinkDigest("gone"), fresh)}),
       kHome,
       {}},
      {"damaged entry beside a good one",
       fileText(
           {R"({"gateway":"192.168.1.1","subnet":7})", entryText("10.0.0.1", "10.0.0.0/16", digestC, fresh)}),
       kCafe, 2},
      {"bad digest", fileText({entryText("192.168.1.1", "192.168.1.0/24", "zz", fresh)}), kHome, {}},
      {"bad time", fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, "yesterday")}), kHome, {}},
      {"truncated file",
       fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, fresh)}).substr(0, 60),
       kHome,
       {}},
      {"another version",
       R"({"version":2,"networks":[)" + entryText("192.168.1.1", "192.168.1.0/24", digestC, fresh) + "]}",
       kHome,
       {}},
      {"not an object", "[1,2,3]", kHome, {}},
      {"empty", "", kHome, {}},
      {"unknown network",
       fileText({entryText("192.168.1.1", "192.168.1.0/24", digestC, fresh)}),
       Network{},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lookup(Decode(c.text, kNow), c.network, kLinks), c.want);
  }
}

TEST(RelayPathMemory, FileRoundTripKeepsOtherNetworksAndNoLink) {
  files::TempDir dir;
  EXPECT_EQ(RememberedPath(dir.path(), kHome, kLinks, kNow), std::nullopt);  // no file yet
  ASSERT_TRUE(Remember(dir.path(), kHome, kLinks[2], kNow));
  ASSERT_TRUE(Remember(dir.path(), kCafe, kLinks[0], kNow + 1s));
  EXPECT_EQ(RememberedPath(dir.path(), kHome, kLinks, kNow + 2s), 2u);
  EXPECT_EQ(RememberedPath(dir.path(), kCafe, kLinks, kNow + 2s), 0u);
  // Another path works at home: it replaces the old entry, the café's stays.
  ASSERT_TRUE(Remember(dir.path(), kHome, kLinks[1], kNow + 3s));
  EXPECT_EQ(RememberedPath(dir.path(), kHome, kLinks, kNow + 4s), 1u);
  EXPECT_EQ(RememberedPath(dir.path(), kCafe, kLinks, kNow + 4s), 0u);
  auto text = files::read(MemoryPath(dir.path()));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("call/"), std::string::npos) << *text;
  EXPECT_EQ(Decode(*text, kNow + 4s).size(), 2u);

  // A damaged file is written over whole by the next success.
  ASSERT_TRUE(files::write(MemoryPath(dir.path()), "{\"version\":1,\"netw", 0600));
  EXPECT_EQ(RememberedPath(dir.path(), kHome, kLinks, kNow + 5s), std::nullopt);
  ASSERT_TRUE(Remember(dir.path(), kCafe, kLinks[2], kNow + 5s));
  EXPECT_EQ(RememberedPath(dir.path(), kCafe, kLinks, kNow + 6s), 2u);
}

TEST(RelayPathMemory, KeepsTheMostRecentNetworks) {
  std::vector<Entry> entries;
  const MemoryPolicy policy{.maxNetworks = 3};
  for (int i = 0; i < 5; ++i) {
    Network n{"10.0." + std::to_string(i) + ".1", "10.0." + std::to_string(i) + ".0/24"};
    entries = WithWorked(std::move(entries), n, kLinks[0], kNow + std::chrono::seconds(i), policy);
  }
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].network.gateway, "10.0.4.1");
  EXPECT_EQ(entries[2].network.gateway, "10.0.2.1");
  // Using an old network again brings it to the front.
  entries = WithWorked(std::move(entries), entries[2].network, kLinks[1], kNow + 10s, policy);
  EXPECT_EQ(entries[0].network.gateway, "10.0.2.1");
  EXPECT_EQ(Decode(Encode(entries), kNow + 10s), entries);
}

// Readings of (seconds, received, sent) and the verdict after each.
TEST(RelayPathSilence, SendingUnansweredPastTheLimitIsADeadPath) {
  struct Reading {
    int at;
    uint64_t rx, tx;
    bool dead;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  const Case cases[] = {
      {"answered traffic",
       {{0, 100, 100, false}, {5, 200, 200, false}, {12, 300, 300, false}, {30, 400, 400, false}}},
      {"idle: nothing sent, nothing received",
       {{0, 100, 100, false}, {60, 100, 100, false}, {600, 100, 100, false}}},
      {"sent, no answer: dead just past the limit",
       {{0, 100, 100, false},
        {1, 100, 200, false},
        {6, 100, 300, false},
        {11, 100, 300, false},
        {12, 100, 400, true}}},
      {"an answer within the limit starts over",
       {{0, 100, 100, false},
        {1, 100, 200, false},
        {10, 150, 300, false},
        {19, 150, 400, false},
        {29, 150, 500, false},
        {30, 150, 500, true}}},
      {"silence counts from the reading that saw the send, not the one before",
       {{0, 100, 100, false}, {30, 100, 200, false}, {35, 100, 200, false}, {41, 100, 200, true}}},
      // The one keepalive WireGuard sends ten seconds after the last data it received.
      {"idle after an exchange: one keepalive is not sending",
       {{0, 100, 100, false}, {5, 200, 200, false}, {15, 200, 232, false}, {600, 200, 232, false}}},
      {"keepalives that nothing answers add up",
       {{0, 100, 100, false},
        {25, 100, 132, false},
        {50, 100, 164, false},
        {60, 100, 164, false},
        {61, 100, 164, true}}},
      {"the first reading judges nothing", {{100, 100, 900, false}, {105, 100, 900, false}}},
      {"counters that went back: another interface, a fresh start",
       {{0, 100, 100, false},
        {1, 100, 200, false},
        {5, 10, 10, false},
        {12, 10, 10, false},
        {13, 10, 20, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceWatch watch(10s);
    for (const auto& r : c.readings) {
      SCOPED_TRACE(r.at);
      EXPECT_EQ(watch.note(t0 + std::chrono::seconds(r.at), r.rx, r.tx), r.dead);
    }
  }
}

TEST(RelayPathSilence, DeadlineAndReset) {
  SilenceWatch watch(10s);
  EXPECT_EQ(watch.deadline(), std::nullopt);
  watch.note(t0, 100, 100);
  watch.note(t0 + 2s, 100, 150);
  ASSERT_TRUE(watch.deadline());
  EXPECT_GT(*watch.deadline(), t0 + 12s);
  EXPECT_LT(*watch.deadline(), t0 + 13s);
  EXPECT_TRUE(watch.note(*watch.deadline(), 100, 150));
  EXPECT_FALSE(watch.heard());
  EXPECT_FALSE(watch.note(t0 + 20s, 120, 150));
  EXPECT_TRUE(watch.heard());
  // A new path: the old silence is not held against it, nor what the old one heard.
  watch.reset();
  EXPECT_FALSE(watch.heard());
  EXPECT_EQ(watch.deadline(), std::nullopt);
  EXPECT_FALSE(watch.note(t0 + 30s, 100, 200));
  EXPECT_FALSE(watch.note(t0 + 31s, 100, 250));
  EXPECT_FALSE(watch.note(t0 + 41s, 100, 250));
}

}  // namespace
}  // namespace relaypath
