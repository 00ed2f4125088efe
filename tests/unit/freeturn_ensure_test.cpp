/*
 * Takes the relay client through lookup, download, check and caching, with a panel emulator as the
 * release server and environment variables that point the engine at it. A test plants a client in
 * the data directory or leaves it empty, edits the emulator's JSON to publish, break or slow a
 * release, calls EnsureClient, and compares files, modes, requests and log. The client, its
 * .version stamp and its .sha256 digest belong together: the digest decides whether the cached
 * file may be used, the stamp whether another release is wanted. The fixture is new for each test,
 * but a loop inside a test has to clear the log, the requests and the files itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "freeturn/ensure.h"
#include "freeturn/proxy.h"
#include "httpc/testhooks.h"
#include "support/emulator.h"
#include "support/testing.h"

using namespace std::chrono_literals;
using jsonx::Json;
using testing_support::fileMode;
using testing_support::PanelEmulator;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::writeFile;

namespace {

// Set through FREETURN_CLIENT_ASSET, so that paths and addresses are the same on each platform;
// without it the name contains the system and the architecture.
const std::string kAsset = "client-test";
// Differs from the content of both releases, so a kept client can be told from a downloaded one
// even when its stamp says v1.
const std::string kOld = "#!/bin/sh\necho old client\n";
const std::string kV1 = "#!/bin/sh\necho client v1\n";
const std::string kV2 = "#!/bin/sh\necho client v2\n";

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Files ending in ".tmp" anywhere under the directory.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code the iterator of a directory that cannot be opened is simply empty, where
  // the plain form would throw.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (str::endsWith(e.path().string(), ".tmp")) out.push_back(e.path().string());
  }
  return out;
}

// A release server (the panel emulator) with releases v1 and v2 of the client, and the engine's
// release settings pointed at it.
class EnsureTest : public ::testing::Test {
 protected:
  // The proxy variables, the certificates and the release addresses are set before a test makes
  // its first request. The HTTP layer keeps state for the whole process, so it is reset here and
  // again in TearDown, and one test does not inherit it from another.
  void SetUp() override {
    // Requests have to reach the emulator directly, so proxy settings from the caller's
    // environment must not apply.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env_.set(name, std::nullopt);
    env_.set("SSL_CERT_FILE", emu_.caPath());
    env_.set("SSL_CERT_DIR", dir_.path());
    httpc::testhooks::resetProcessState();
    httpc::testhooks::setRootFiles({dir_ / "missing.pem"});
    const std::string base = emu_.baseURL();
    env_.set("ZEPRA_FREETURN_LATEST_API", base + "/repos/free-turn/free-turn/releases/latest");
    env_.set("ZEPRA_FREETURN_DOWNLOAD_BASE", base + "/free-turn/releases/download/");
    env_.set("ZEPRA_FREETURN_LATEST_DOWNLOAD", base + "/free-turn/releases/latest/download/");
    env_.set("ZEPRA_FREETURN_SCRIPTS_BASE", base + "/raw/master/scripts/");
    // Tests that need a configured digest set this variable again; an entry in it outranks the
    // digest in the release JSON.
    env_.set("ZEPRA_FREETURN_SHA256", "");
    env_.set("FREETURN_CLIENT_ASSET", kAsset);
    // The latest release is v2, so a test that pins nothing expects v2, and one that pins v1 asks
    // for the older one. No digest is written here and the downloads still pass their check, so
    // the emulator publishes one itself; ExpectedDigestSources takes it away with an explicit
    // null.
    config_ = Json{{"releases",
                    {{"latest", "v2"},
                     {"tags",
                      {{"v1", {{"assets", {{kAsset, {{"content", kV1}}}}}}},
                       {"v2", {{"assets", {{kAsset, {{"content", kV2}}}}}}}}},
                     {"routes_script", {{"content", "#!/bin/sh\necho routes\n"}}}}}};
    emu_.setConfig(config_);
  }
  // Each test ends with this check, whether its downloads worked or failed: no temporary file may
  // stay in the data directory.
  void TearDown() override {
    EXPECT_EQ(leftovers(data_.path()), std::vector<std::string>{});
    httpc::testhooks::resetProcessState();
  }

  // Edits add up. The change is made to the fixture's copy and the whole copy is sent again, so a
  // fault set earlier stays in force until a test overwrites or erases it.
  void update(const std::function<void(Json&)>& edit) {
    edit(config_);
    emu_.setConfig(config_);
  }
  // A client as a download of this version leaves it: with its stamp and its recorded digest.
  void cache(const std::string& content, const std::string& stamp) {
    files::mkdirAll(data_ / "bin", 0755);
    // Written without the run bit on purpose: tests that later find 0755 know that EnsureClient
    // set it.
    writeFile(clientPath(), content, 0644);
    // The digest is made from the content itself, so the client counts as verified whatever the
    // stamp says.
    writeFile(clientPath() + ".sha256", sha256(content) + "\n", 0600);
    // An empty stamp writes no file, but it does not remove one that is already there; a caller
    // that needs none has to delete it first.
    if (!stamp.empty()) writeFile(clientPath() + ".version", stamp + "\n", 0644);
  }
  std::string clientPath() const { return files::join(data_ / "bin", kAsset); }
  std::string stamp() const { return readFile(clientPath() + ".version"); }

  // Request paths (with their query) that fetched a client asset or the release JSON.
  std::vector<std::string> downloads() const { return requestsMatching("/download/"); }
  std::vector<std::string> apiCalls() const { return requestsMatching("/repos/"); }
  // The part is looked for in the path alone and the query is added afterwards, so a cache-busting
  // value shows in the result without causing a match. "/download/" occurs in the address of a
  // tagged release and in that of the latest one, so downloads() sees both kinds.
  std::vector<std::string> requestsMatching(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& r : emu_.requests()) {
      std::string path = r.value("path", "");
      std::string query = r.value("query", "");
      if (str::contains(path, part)) out.push_back(query.empty() ? path : path + "?" + query);
    }
    return out;
  }

  ScopedEnv env_;
  files::TempDir dir_{"ensure"};
  // Kept apart from dir_, which holds files that are not the engine's: the targets of planted
  // links and the user's own clients.
  files::TempDir data_{"ensure-data"};
  PanelEmulator emu_;
  Json config_;
  LogCapture log_;
};

// --- decisions -------------------------------------------------------------------------------

TEST_F(EnsureTest, LatestLookupFailingUsesTheCachedClientWithoutDownload) {
  cache(kOld, "v1");
  // With the lookup answering 503 there is no tag to compare the v1 stamp with, so the verified
  // client is used as it stands.
  update([](Json& c) { c["faults"] = {{"/repos/free-turn/free-turn/releases/latest", {{"status", 503}}}}; });
  auto path = freeturn::EnsureClient(data_.path(), "", false, "");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, clientPath());
  EXPECT_TRUE(log_.contains("[freeturn] latest release check failed: GitHub releases HTTP 503"));
  EXPECT_TRUE(log_.contains("[freeturn] using cached binary " + clientPath() + " (v1)"));
  EXPECT_EQ(downloads(), std::vector<std::string>{});
  EXPECT_EQ(readFile(clientPath()), kOld);
  // cache() left the file at 0644; the run bits are set even when nothing is downloaded.
  EXPECT_EQ(fileMode(clientPath()), 0755);
}

// "latest" is what the stamp says when the tag was unknown at the download. It differs from "v2",
// so it causes one download, which records the real tag; the second run then compares "v2" with
// "v2" and stays with the cache.
TEST_F(EnsureTest, StampLatestIsReplacedByTheRealTagOnce) {
  cache(kOld, "latest");
  auto path = freeturn::EnsureClient(data_.path(), "", false, "");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(log_.contains("[freeturn] latest release: v2"));
  EXPECT_TRUE(log_.contains("[freeturn] update available: have \"latest\" → want \"v2\"; downloading…"));
  EXPECT_EQ(downloads(), std::vector<std::string>{"/free-turn/releases/download/v2/" + kAsset + "?v=v2"});
  // The digest the download is checked against came with the answer that named the release.
  EXPECT_EQ(apiCalls(), std::vector<std::string>{"/repos/free-turn/free-turn/releases/latest"});
  EXPECT_TRUE(log_.contains("[freeturn] installed " + clientPath() + " (v2)"));
  EXPECT_EQ(readFile(clientPath()), kV2);
  EXPECT_EQ(fileMode(clientPath()), 0755);
  EXPECT_EQ(stamp(), "v2\n");

  // The next run finds what it wants.
  emu_.clearRequests();
  // contains() looks at the whole log so far, so the lines of the first run have to go before the
  // second is judged.
  log_.clear();
  ASSERT_TRUE(freeturn::EnsureClient(data_.path(), "", false, ""));
  EXPECT_EQ(downloads(), std::vector<std::string>{});
  EXPECT_TRUE(log_.contains("[freeturn] using cached binary " + clientPath() + " (v2)"));
}

// The pinned tag is compared with the stamp: equal keeps the client, while a different or missing
// stamp fetches that tag. "latest" as a pin is the exception, since it accepts whatever is cached,
// here v1 and even v0.
TEST_F(EnsureTest, PinnedTagIsDownloadedOnlyWhenTheStampDiffers) {
  struct Case {
    const char* stamp;
    const char* pinned;
    bool download;
  };
  for (const Case& c : {Case{"v1", "v1", false}, Case{"v2", "v1", true}, Case{"", "v1", true},
                        Case{"v1", "latest", false}, Case{"v0", "latest", false}}) {
    SCOPED_TRACE(std::string("stamp ") + c.stamp + ", pinned " + c.pinned);
    (void)files::removeIfExists(clientPath() + ".version");
    // The recorded digest fits the content in each row, so the stamp alone decides. The old stamp
    // was removed above because an empty one would leave it in place.
    cache(kOld, c.stamp);
    emu_.clearRequests();
    auto path = freeturn::EnsureClient(data_.path(), "", false, c.pinned);
    ASSERT_TRUE(path) << path.error().message();
    // A pinned version, "latest" included, never asks which release is the latest.
    EXPECT_EQ(requestsMatching("/releases/latest"), std::vector<std::string>{});
    if (c.download) {
      EXPECT_EQ(downloads(), std::vector<std::string>{"/free-turn/releases/download/v1/" + kAsset + "?v=v1"});
      EXPECT_EQ(readFile(clientPath()), kV1);
      EXPECT_EQ(stamp(), "v1\n");
    } else {
      EXPECT_EQ(downloads(), std::vector<std::string>{});
      EXPECT_EQ(readFile(clientPath()), kOld);
    }
  }
}

// The third argument turns updates off. The stamp is then not compared with any release: v1 stays
// although v2 is out, and the emulator receives no request at all.
TEST_F(EnsureTest, NoUpdateKeepsAUsableClientAndAsksNobody) {
  cache(kOld, "v1");
  auto path = freeturn::EnsureClient(data_.path(), "", true, "");
  ASSERT_TRUE(path);
  EXPECT_TRUE(log_.contains("[freeturn] using cached binary (updates disabled) " + clientPath() + " (v1)"));
  EXPECT_EQ(emu_.requests().size(), 0u);
  EXPECT_EQ(readFile(clientPath()), kOld);
  EXPECT_EQ(fileMode(clientPath()), 0755);
}

// An empty file is no client: it is downloaded even under noUpdate, from the latest-release
// address, and the latest-release API then names the release for the stamp.
TEST_F(EnsureTest, EmptyClientIsDownloadedEvenUnderNoUpdate) {
  // The digest recorded here is that of the empty content and would match, so it is the missing
  // content that rules the file out.
  cache("", "v1");
  auto before = std::chrono::system_clock::now();
  auto path = freeturn::EnsureClient(data_.path(), "", true, "");
  ASSERT_TRUE(path) << path.error().message();
  auto got = downloads();
  ASSERT_EQ(got.size(), 1u);
  const std::string prefix = "/free-turn/releases/latest/download/" + kAsset + "?v=";
  ASSERT_TRUE(str::startsWith(got[0], prefix)) << got[0];
  // No tag is known before this download, so the value after "?v=" is the time in whole seconds. A
  // tolerance of 5 s leaves room for a slow run.
  long long seconds = std::stoll(got[0].substr(prefix.size()));
  EXPECT_NEAR(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
  EXPECT_EQ(readFile(clientPath()), kV2);
  EXPECT_EQ(stamp(), "v2\n");
  EXPECT_TRUE(log_.contains("[freeturn] installed " + clientPath() + " (v2)"));
  EXPECT_FALSE(log_.contains("latest release:")) << "no lookup before the download under noUpdate";
}

TEST_F(EnsureTest, LatestStampWhenTheApiFailsAfterADownload) {
  // The API answers the digest lookup and then goes away, so the stamp cannot learn the tag.
  env_.set("ZEPRA_FREETURN_SHA256", kAsset + "=" + sha256(kV2));
  // This fault lasts for the whole test, so the release JSON can supply neither tag nor digest.
  // The digest configured above lets the file pass its check, and the stamp becomes "latest",
  // which a later run replaces once the lookup works again.
  update([](Json& c) { c["faults"] = {{"/repos/free-turn/free-turn/releases/latest", {{"status", 500}}}}; });
  auto path = freeturn::EnsureClient(data_.path(), "", false, "");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(readFile(clientPath()), kV2);
  EXPECT_EQ(stamp(), "latest\n");
  EXPECT_TRUE(log_.contains("[freeturn] installed " + clientPath() + " (latest)"));
}

// --- failures --------------------------------------------------------------------------------

TEST_F(EnsureTest, FailedUpdateKeepsTheOldClientAndStamp) {
  cache(kOld, "v1");
  // The asset's address fails and the lookup does not, so v2 is still found and the update is
  // tried.
  update([](Json& c) { c["faults"] = {{"/free-turn/releases/download/v2/" + kAsset, {{"status", 500}}}}; });
  auto path = freeturn::EnsureClient(data_.path(), "", false, "");
  ASSERT_TRUE(path);
  EXPECT_TRUE(log_.contains("[freeturn] update available: have \"v1\" → want \"v2\"; downloading…"));
  // The log line carries the download's own error in parentheses. The blank after 500 stands
  // before the reason text, which is empty here and reads "Not Found" in the 404 case below.
  EXPECT_TRUE(log_.contains("[freeturn] download failed (download " + emu_.baseURL() +
                            "/free-turn/releases/download/v2/" + kAsset + "?v=v2: HTTP 500 ); using cached " +
                            clientPath()))
      << log_.text();
  EXPECT_EQ(readFile(clientPath()), kOld);
  EXPECT_EQ(stamp(), "v1\n");
}

// v9 is not among the published tags. With nothing cached to fall back on, the error is returned
// to the caller, where FailedUpdateKeepsTheOldClientAndStamp finds it in the log.
TEST_F(EnsureTest, NotFoundNamesTheAddressStatusAndText) {
  auto path = freeturn::EnsureClient(data_.path(), "", false, "v9");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "download " + emu_.baseURL() + "/free-turn/releases/download/v9/" + kAsset + "?v=v9: HTTP 404 Not Found");
  EXPECT_FALSE(files::exists(clientPath()));
}

TEST_F(EnsureTest, DigestMismatchIsAFailedDownload) {
  // The content served stays right and the published digest becomes 64 times 'e', so the mismatch
  // shows up once the file has been fetched.
  update([](Json& c) { c["releases"]["tags"]["v2"]["assets"][kAsset]["digest"] = "sha256:" + std::string(64, 'e'); });
  // A mismatch is handled like a failed transfer: with a verified client in the cache it is logged
  // and the old client stays, without one it is returned as the error.
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "with a cached client" : "without a client");
    (void)files::removeIfExists(clientPath());
    if (cached) cache(kOld, "v1");
    log_.clear();
    emu_.clearRequests();
    auto path = freeturn::EnsureClient(data_.path(), "", false, "");
    // One request in both rows: a failed check is not followed by a second try.
    EXPECT_EQ(downloads().size(), 1u);
    if (cached) {
      ASSERT_TRUE(path);
      EXPECT_TRUE(log_.contains("integrity check failed")) << log_.text();
      EXPECT_TRUE(log_.contains("); using cached " + clientPath()));
      EXPECT_EQ(readFile(clientPath()), kOld);
      EXPECT_EQ(stamp(), "v1\n");
    } else {
      ASSERT_FALSE(path);
      EXPECT_TRUE(str::contains(path.error().message(), "integrity check failed")) << path.error().message();
      EXPECT_FALSE(files::exists(clientPath())) << "a client that failed the check is never installed";
    }
    EXPECT_EQ(leftovers(data_.path()), std::vector<std::string>{});
  }
}

// A cached client is run only while it is the very file whose digest was checked at download; a
// changed, unrecorded, linked or foreign one is downloaded again, even when updates are off.
TEST_F(EnsureTest, CachedClientIsUsedOnlyWhileItMatchesItsRecordedDigest) {
  // The target of the planted links. Its content and mode are compared after each row, which shows
  // that neither a write nor a change of mode went through a link.
  const std::string victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;  // after a verified v1 client is in place
    std::string problem;          // the reason logged; "" when the client is used
  };
  // Each plant changes one thing about a verified v1 client, and the problem is the reason the log
  // must give. The last row hands the file to another owner, which normally takes root; without
  // that right its assertion fails.
  const std::vector<Case> cases = {
      {"untouched", [] {}, ""},
      {"replaced after download", [&] { writeFile(clientPath(), "#!/bin/sh\necho evil\n", 0755); },
       "its SHA-256 " + sha256("#!/bin/sh\necho evil\n") + " is not the digest " + sha256(kV1) +
           " recorded at its download"},
      {"from a version that recorded no digest",
       [&] { (void)files::removeIfExists(clientPath() + ".sha256"); },
       "no SHA-256 digest was recorded at its download"},
      {"unrecorded but pinned by the build",
       [&] {
         (void)files::removeIfExists(clientPath() + ".sha256");
         // The entry in the configured list stands in for the missing record. The stamp still says
         // v1, so the entry for v1 is the one that applies.
         env_.set("ZEPRA_FREETURN_SHA256", "v1/" + kAsset + "=" + sha256(kV1));
       },
       ""},
      {"a symbolic link",
       [&] {
         (void)files::removeIfExists(clientPath());
         ASSERT_EQ(::symlink(victim.c_str(), clientPath().c_str()), 0);
       },
       "it is a symbolic link"},
      {"a hard link",
       [&] {
         (void)files::removeIfExists(clientPath());
         // The target holds "secret", so this link is refused by comparing digests, and the
         // expected reason does not mention a link.
         ASSERT_EQ(::link(victim.c_str(), clientPath().c_str()), 0);
       },
       "its SHA-256 " + sha256("secret") + " is not the digest " + sha256(kV1) + " recorded at its download"},
      {"owned by another user", [&] { ASSERT_EQ(::chown(clientPath().c_str(), 61234, 61234), 0); },
       "it is owned by uid 61234, not by the engine's user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(victim, "secret", 0600);
    // An earlier row may have configured a digest, so the list is emptied first. Each row then
    // starts from a real download of v1, not from cache(), so that the record being tested is the
    // engine's own.
    env_.set("ZEPRA_FREETURN_SHA256", "");
    (void)files::removeIfExists(clientPath());
    ASSERT_TRUE(freeturn::EnsureClient(data_.path(), "", false, "v1"));
    ASSERT_EQ(readFile(clientPath() + ".sha256"), sha256(kV1) + "\n");
    EXPECT_EQ(fileMode(clientPath() + ".sha256"), 0600);
    c.plant();
    emu_.clearRequests();
    log_.clear();

    // Updates are off and nothing is pinned, so a download here can come only from the cached file
    // having been refused. It then fetches the latest release, which is why v2 replaces a v1
    // client.
    auto path = freeturn::EnsureClient(data_.path(), "", true, "");
    ASSERT_TRUE(path) << path.error().message();
    if (c.problem.empty()) {
      EXPECT_EQ(downloads(), std::vector<std::string>{});
      EXPECT_EQ(readFile(clientPath()), kV1);
    } else {
      EXPECT_TRUE(log_.contains("[freeturn] cached binary " + clientPath() + " not used: " + c.problem))
          << log_.text();
      EXPECT_EQ(downloads().size(), 1u);
      EXPECT_EQ(readFile(clientPath()), kV2) << "the latest release replaces it";
      EXPECT_EQ(readFile(clientPath() + ".sha256"), sha256(kV2) + "\n");
    }
    // Holds in each row, kept or replaced: the recorded digest is that of the file now in place.
    EXPECT_EQ(readFile(clientPath() + ".sha256"), sha256(readFile(clientPath())) + "\n");
    EXPECT_EQ(readFile(victim), "secret");
    EXPECT_EQ(fileMode(victim), 0600);
  }
}

// With nothing trustworthy cached and no release to be had, the run ends with both reasons.
TEST_F(EnsureTest, RefusedCachedClientWithoutADownloadIsAnError) {
  cache(kOld, "v1");
  // Changes the content and leaves the record alone, so the message below compares the new digest
  // with that of kOld.
  writeFile(clientPath(), "#!/bin/sh\necho evil\n", 0755);
  update([](Json& c) { c["faults"] = {{"*", {{"status", 500}}}}; });
  auto path = freeturn::EnsureClient(data_.path(), "", true, "");
  ASSERT_FALSE(path);
  const std::string url = emu_.baseURL() + "/free-turn/releases/latest/download/" + kAsset + "?v=";
  // The error joins why the cached file was refused and why the download failed. It is checked
  // from both ends because the value after "?v=" in between is the current time.
  EXPECT_TRUE(str::startsWith(
      path.error().message(),
      "cached binary " + clientPath() + " not used (its SHA-256 " + sha256("#!/bin/sh\necho evil\n") +
          " is not the digest " + sha256(kOld) +
          " recorded at its download) and no fresh copy could be downloaded: " + "download " + url))
      << path.error().message();
  EXPECT_TRUE(str::endsWith(path.error().message(), ": HTTP 500 ")) << path.error().message();
}

// Links planted beside the client (its stamp, its digest, its temporary file, the client itself)
// are replaced by the download, never written through.
TEST_F(EnsureTest, PlantedLinksBesideTheClientAreReplaced) {
  const std::string victim = dir_ / "victim";
  // Four names times two kinds of link make eight runs. Each link is in place before EnsureClient
  // first writes to that name.
  for (const char* suffix : {"", ".version", ".sha256", ".tmp"}) {
    for (bool hard : {false, true}) {
      SCOPED_TRACE(std::string("bin/") + kAsset + suffix + (hard ? " hard link" : " symbolic link"));
      (void)files::removeAll(data_ / "bin");
      // The directory was removed and is built anew, so the planted link is the only entry in it
      // and nothing from the run before can hide its effect.
      ASSERT_TRUE(files::mkdirAll(data_ / "bin", 0755));
      writeFile(victim, "secret", 0600);
      const std::string planted = clientPath() + suffix;
      ASSERT_EQ(hard ? ::link(victim.c_str(), planted.c_str()) : ::symlink(victim.c_str(), planted.c_str()),
                0);
      auto path = freeturn::EnsureClient(data_.path(), "", false, "v1");
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(readFile(victim), "secret");
      EXPECT_EQ(fileMode(victim), 0600);
      EXPECT_EQ(readFile(clientPath()), kV1);
      EXPECT_EQ(stamp(), "v1\n");
      // A finished download leaves no temporary file, so for this name absence is the right
      // result. The other three names must exist afterwards as files of their own.
      if (std::string(suffix) == ".tmp") {
        EXPECT_FALSE(files::exists(planted));
      } else {
        // lstat describes the name itself, where stat would follow a symbolic link. A regular file
        // with a link count of 1 rules out both kinds of link.
        struct stat st{};
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
      }
    }
  }
}

// A body past the cap is cut off while it streams: an error, no temporary file, nothing installed,
// and a verified cached client still serves.
TEST_F(EnsureTest, OversizedDownloadIsCutOffAtTheCap) {
  // A digest is configured so that a missing one cannot be the reason for the failure; the error
  // expected below speaks of the size.
  env_.set("ZEPRA_FREETURN_SHA256", kAsset + "=" + sha256(kV1));
  update([](Json& c) {
    // 80 << 20 is 80 MiB, 16 MiB more than the 64 MiB named in the error.
    c["faults"] = {{"/free-turn/releases/download/v1/" + kAsset, {{"status", 200}, {"oversize", 80 << 20}}}};
  });
  const std::string want = "download " + emu_.baseURL() + "/free-turn/releases/download/v1/" + kAsset +
                           "?v=v1: larger than 64 MiB, not a relay client";
  auto path = freeturn::EnsureClient(data_.path(), "", false, "v1");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), want);
  EXPECT_FALSE(files::exists(clientPath()));
  EXPECT_EQ(leftovers(data_.path()), std::vector<std::string>{});

  // The stamp v0 differs from the pinned v1, so the same download is tried again. Its error now
  // goes to the log, and the verified client is returned.
  cache(kOld, "v0");
  path = freeturn::EnsureClient(data_.path(), "", false, "v1");
  ASSERT_TRUE(path);
  EXPECT_TRUE(log_.contains("[freeturn] download failed (" + want + "); using cached " + clientPath()));
  EXPECT_EQ(readFile(clientPath()), kOld);
}

// A slow download says how far it is: at most a line a second while it runs, and one at its end,
// with the size when the server announces it and without when it does not.
TEST_F(EnsureTest, SlowDownloadLogsItsProgress) {
  struct Case {
    const char* name;
    bool sized;
    std::string size;  // the size as the lines give it
  };
  const std::vector<Case> cases = {{"announced size", true, "1.2 MB"}, {"unknown size", false, ""}};
  // 1.2 MB at 400 kB/s: about three seconds.
  const std::string body = "#!/bin/sh\n" + std::string(1'200'000 - 10, '#');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the v1 client of the first row would satisfy the second, which would then
    // download nothing and log no progress.
    ASSERT_TRUE(files::removeAll(data_ / "bin"));
    log_.clear();
    update([&](Json& cfg) {
      // The script line has 10 bytes and 1'199'990 '#' follow, 1'200'000 in all, which the log
      // shows as 1.2 MB.
      cfg["releases"]["tags"]["v1"]["assets"][kAsset] = {{"content", body}};
      cfg["faults"] = {
          {"/free-turn/releases/download/v1/" + kAsset, {{"throttle", 400'000}, {"no_length", !c.sized}}}};
    });
    const auto started = std::chrono::steady_clock::now();
    auto path = freeturn::EnsureClient(data_.path(), "", false, "v1");
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(readFile(clientPath()), body);

    std::vector<std::string> progress;
    for (const auto& line : log_.lines())
      if (str::startsWith(line, "[freeturn] downloading " + kAsset + ": ")) progress.push_back(line);
    // At least one line from the running download and the closing line; with fewer, the loop below
    // would have nothing to look at.
    ASSERT_GE(progress.size(), 2u) << log_.text();
    // A download of 3.1 s may log 3 + 1 = 4 lines: the fraction is cut off, and one is added for
    // the line at the end.
    EXPECT_LE(progress.size(), static_cast<size_t>(took) + 1) << "at most one line a second, and the last";
    const std::string done = c.sized ? "100% (1.2 MB of 1.2 MB, " : "1.2 MB (";
    EXPECT_TRUE(str::startsWith(progress.back(), "[freeturn] downloading " + kAsset + ": " + done))
        << progress.back();
    // The last line is left out because it was compared above and reports the end. Writing i + 1 <
    // size() also avoids taking 1 from an unsigned size.
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
      SCOPED_TRACE(progress[i]);
      std::smatch m;
      // The dollar sign ties the pattern to the end of the line, so nothing may follow the rate.
      // With an announced size the groups are percentage, amount and rate; without one, amount and
      // rate.
      const std::regex line(c.sized ? R"(: (\d+)% \((\d+\.\d) MB of 1\.2 MB, (\d+\.\d) MB/s\)$)"
                                    : R"(: (\d+\.\d) MB \((\d+\.\d) MB/s\)$)");
      ASSERT_TRUE(std::regex_search(progress[i], m, line));
      if (c.sized) {
        EXPECT_LT(std::stoi(m[1]), 100);
      }
      // The rate is the last group in both patterns. m also counts the whole match, so its size is
      // 4 with an announced size and 3 without, and size() - 1 is the rate's index, 3 or 2.
      const double rate = std::stod(m[m.size() - 1]);
      EXPECT_GT(rate, 0.1);
      EXPECT_LT(rate, 1.0) << "about the throttled 0.4 MB/s";
    }
  }
}

// Where the expected digest comes from: the release JSON, or the build's list, which wins.
TEST_F(EnsureTest, ExpectedDigestSources) {
  // Each row installs v1 under one combination of published and configured digest. A digest that
  // is found nowhere means refusal, so nothing is installed unchecked.
  struct Case {
    const char* name;
    std::optional<std::string> published;  // nullopt: the release JSON carries no digest
    std::string configured;
    bool accepted;
  };
  const std::string good = sha256(kV1);
  const std::string bad(64, 'd');
  // An entry names the asset, with or without a tag before it, and entries are separated by commas
  // with blanks allowed. One for v2 does not count for v1, so the fourth row ends like the first.
  // In the fifth, the configured digest is wrong and the published one right, and the file is
  // still refused.
  const std::vector<Case> cases = {
      {"no digest anywhere", std::nullopt, "", false},
      {"tag entry of the list", std::nullopt, "v1/" + kAsset + "=" + good, true},
      {"asset entry among others", std::nullopt, "other=" + bad + ", " + kAsset + "=" + str::toLower(good), true},
      {"entry for another tag", std::nullopt, "v2/" + kAsset + "=" + good, false},
      {"the list outranks the release JSON", "sha256:" + good, kAsset + "=" + bad, false},
      {"release JSON digest", "sha256:" + good, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update([&](Json& cfg) {
      cfg["releases"]["tags"]["v1"]["assets"][kAsset]["digest"] = c.published ? Json(*c.published) : Json(nullptr);
    });
    env_.set("ZEPRA_FREETURN_SHA256", c.configured);
    (void)files::removeIfExists(clientPath());
    auto path = freeturn::EnsureClient(data_.path(), "", false, "v1");
    EXPECT_EQ(path.has_value(), c.accepted) << (path ? "" : path.error().message());
    // The file must exist exactly when the call succeeds; a refused download leaves nothing at the
    // client's path.
    EXPECT_EQ(files::exists(clientPath()), c.accepted);
  }
}

// The user's own client is used as given: never re-moded, refused when it cannot be run.
TEST_F(EnsureTest, CustomClient) {
  ASSERT_TRUE(files::mkdirAll(dir_ / "dir", 0755));
  writeFile(dir_ / "empty", "", 0755);
  writeFile(dir_ / "plain", kOld, 0644);
  struct Case {
    std::string path;
    std::string error;  // "" when accepted
  };
  // A directory and an empty file are reported like a missing file. Only content without the run
  // bit gets the message about chmod.
  const std::vector<Case> cases = {
      {dir_ / "missing", "freeturn binary not found: " + dir_ / "missing"},
      {dir_ / "dir", "freeturn binary not found: " + dir_ / "dir"},
      {dir_ / "empty", "freeturn binary not found: " + dir_ / "empty"},
      {dir_ / "plain", "freeturn binary is not executable: " + dir_ / "plain" + " (chmod +x it)"},
  };
  for (const auto& c : cases) {
    // The blanks around the path are there on purpose: the errors name the path without them, so
    // it is trimmed before use.
    auto path = freeturn::EnsureClient(data_.path(), "  " + c.path + " ", false, "");
    ASSERT_FALSE(path) << c.path;
    EXPECT_EQ(path.error().message(), c.error);
  }
  EXPECT_EQ(fileMode(dir_ / "plain"), 0644);

  // Mode 0750 differs from the 0755 that the engine gives its own client, so a change of mode
  // would show. The pinned v1 in the call below has no effect: there is no request and no stamp.
  writeFile(dir_ / "mine", kOld, 0750);
  auto path = freeturn::EnsureClient(data_.path(), dir_ / "mine", false, "v1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "mine");
  EXPECT_EQ(fileMode(*path), 0750);
  EXPECT_TRUE(log_.contains("[freeturn] using custom binary " + dir_ / "mine" + " (updates disabled)"));
  EXPECT_EQ(emu_.requests().size(), 0u);
  EXPECT_FALSE(files::exists(clientPath() + ".version"));
}

// Every request says who it is; API calls ask for GitHub's JSON, downloads bypass caches.
TEST_F(EnsureTest, RequestHeaders) {
  // The first call causes the lookup and the download of the client, the second the download of
  // the script, so both kinds of request are there to look at.
  ASSERT_TRUE(freeturn::EnsureClient(data_.path(), "", false, ""));
  ASSERT_TRUE(freeturn::EnsureRoutesScript(data_.path()));
  auto requests = emu_.requests();
  ASSERT_GE(requests.size(), 3u);  // the release, the client, the routes script
  for (const auto& r : requests) {
    std::string path = r.value("path", "");
    SCOPED_TRACE(path);
    EXPECT_EQ(PanelEmulator::header(r, "User-Agent"), "zepra-tunlet-cli");
    if (str::contains(path, "/repos/")) {
      EXPECT_EQ(PanelEmulator::header(r, "Accept"), "application/vnd.github+json");
    } else {
      EXPECT_EQ(PanelEmulator::header(r, "Cache-Control"), "no-cache");
    }
  }
}

TEST_F(EnsureTest, AssetNameIsTrimmedEverywhere) {
  // The trimmed name has to turn up everywhere it is used: in the local path, in the download
  // address and in the name of the stamp file that stamp() reads.
  env_.set("FREETURN_CLIENT_ASSET", "  " + kAsset + "\t");
  EXPECT_EQ(freeturn::ClientAssetName(), kAsset);
  EXPECT_EQ(freeturn::ClientPath("/data"), "/data/bin/" + kAsset);
  ASSERT_TRUE(freeturn::EnsureClient(data_.path(), "", false, "v1"));
  EXPECT_EQ(downloads(), std::vector<std::string>{"/free-turn/releases/download/v1/" + kAsset + "?v=v1"});
  EXPECT_EQ(stamp(), "v1\n");

  // A name of blanks alone counts as not set, so the one built from the system and the
  // architecture is used.
  env_.set("FREETURN_CLIENT_ASSET", " ");
  EXPECT_EQ(freeturn::ClientAssetName(),
            std::string("client-") + platform::osName() + "-" + platform::archName());
}

TEST_F(EnsureTest, LatestReleaseTagErrors) {
  struct Case {
    Json fault;
    std::string want;  // the error text, or "" for any decoding error
  };
  // A tag of blanks and a missing tag give the same error. A number in place of a string and a
  // body that is not JSON fail while decoding, so there it matters that an error comes back and
  // not how it reads.
  const std::vector<Case> cases = {
      {{{"status", 502}}, "GitHub releases HTTP 502"},
      {{{"json", {{"tag_name", "  "}}}}, "empty release tag"},
      {{{"json", {{"name", "no tag"}}}}, "empty release tag"},
      {{{"json", {{"tag_name", 3}}}}, ""},
      {{{"body", "not json"}}, ""},
  };
  for (const auto& c : cases) {
    // The assignment replaces the whole set of faults, so a row does not inherit the one before
    // it.
    update([&](Json& cfg) { cfg["faults"] = {{"/repos/free-turn/free-turn/releases/latest", c.fault}}; });
    auto tag = freeturn::LatestReleaseTag();
    ASSERT_FALSE(tag) << *tag;
    if (!c.want.empty()) {
      EXPECT_EQ(tag.error().message(), c.want);
    }
  }
  // With the fault gone the lookup gives v2 at once, so the failures before it were not
  // remembered.
  update([](Json& cfg) { cfg.erase("faults"); });
  EXPECT_EQ(freeturn::LatestReleaseTag().value_or("?"), "v2");
}

TEST_F(EnsureTest, RoutesScript) {
  const std::string script = data_ / "scripts/routes-macos.sh";
  auto path = freeturn::EnsureRoutesScript(data_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, script);
  EXPECT_EQ(readFile(script), "#!/bin/sh\necho routes\n");
  EXPECT_EQ(fileMode(script), 0755);
  EXPECT_TRUE(log_.contains("[freeturn] routes script → " + script));
  auto got = requestsMatching("routes-macos.sh");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(str::startsWith(got[0], "/raw/master/scripts/routes-macos.sh?v=")) << got[0];
  // The current time has 19 digits in nanoseconds and 10 in seconds, so more than 15 digits after
  // the prefix tells the two apart.
  EXPECT_GT(got[0].size(), std::string("/raw/master/scripts/routes-macos.sh?v=").size() + 15) << "nanoseconds";

  // Every address now answers 500. The copy fetched above is still in place, so the call succeeds
  // with it and says so in the log.
  update([](Json& c) { c["faults"] = {{"*", {{"status", 500}}}}; });
  path = freeturn::EnsureRoutesScript(data_.path());
  ASSERT_TRUE(path);
  EXPECT_TRUE(log_.contains("[freeturn] using cached routes script (offline): " + script));

  // With the copy gone the same failure has nothing to fall back on, so it becomes the error, and
  // no partial script may be left behind.
  ASSERT_TRUE(files::removeIfExists(script));
  path = freeturn::EnsureRoutesScript(data_.path());
  ASSERT_FALSE(path);
  EXPECT_TRUE(str::contains(path.error().message(), "HTTP 500")) << path.error().message();
  EXPECT_FALSE(files::exists(script));
}

// The first address is trimmed and has no query yet, so the value is joined with '?'. The second
// already has one, so '&' is used; a second '?' would become part of the existing query.
TEST(EnsureHelpers, CacheBustJoinsWithTheRightSeparator) {
  EXPECT_EQ(freeturn::detail::cacheBust(" https://h/x ", "v1"), "https://h/x?v=v1");
  EXPECT_EQ(freeturn::detail::cacheBust("https://h/a?b", "7"), "https://h/a?b&v=7");
}

// The relay stand-in, published as a release, is fetched, checked and run.
TEST_F(EnsureTest, ProvisionedStandinRelays) {
  // The release serves this file from the source tree, so it has to be there before the test runs.
  const std::string standin = testing_support::sourceDir() + "/tools/relay-standin/relay-standin";
  update([&](Json& c) { c["releases"]["tags"]["v2"]["assets"][kAsset] = {{"path", standin}}; });
  auto path = freeturn::EnsureClient(data_.path(), "", false, "");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(readFile(*path), readFile(standin));

  // Set before the proxy starts, because a child process receives its environment when it is
  // launched.
  ScopedEnv env("STANDIN_DTLS", "immediate");
  xturn::Config cfg;
  cfg.Host = "127.0.0.1:9";
  cfg.VKCallLinks = {"https://vk.invalid/call/join/x"};
  cfg.LocalListenAddress = "127.0.0.1:0";
  {
    // Port 0 cannot be probed; take a real free one.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // bind with port 0 lets the kernel choose a free port, and getsockname reads it back. The
    // number comes in network byte order, hence ntohs; the socket is closed afterwards so that the
    // relay can bind the port itself.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    cfg.LocalListenAddress = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    ::close(fd);
  }
  freeturn::Proxy proxy;
  ASSERT_TRUE(proxy.Start(*path, cfg, {}));
  auto ready = proxy.WaitReady(10s);
  EXPECT_TRUE(ready) << (ready ? "" : ready.error().message()) << log_.text();
  // Stops the relay before the fixture goes, since the program was started from a file in the
  // fixture's data directory.
  proxy.Stop();
}

}  // namespace
