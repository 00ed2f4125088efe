// What the service remembers of a connection and when it brings one back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "daemon/resume.h"

using namespace service;

namespace {

// Checks the record that lets a connection come back: ShouldResume decides, ResumeRequest builds
// the request to run, and SaveResume and LoadResume keep the record in a directory between runs.
// The tests start from one filled-in record without a password; those about secrets add one and
// check that it is gone afterwards. Each file test uses its own temporary directory.
Resume sample() {
  return Resume{.request = {.login = "alice",
                            .key = "wg-turn:home",
                            .api = "https://panel.example.invalid",
                            .keepIPv6 = true,
                            .lanDNS = true,
                            .reconnectAfterRestart = true},
                .wanted = true,
                .boot = "boot-1"};
}

}  // namespace

TEST(ServiceResume, DecidesFromTheWishAndTheBoot) {
  struct Case {
    const char* name;
    bool wanted;
    bool afterRestart;
    std::string boot;
    std::string bootNow;
    bool resume;
  };
  // A withdrawn wish always wins. Otherwise the same known boot is enough to resume, and a
  // different one needs reconnectAfterRestart. Two empty boots are equal as strings but do not
  // count as the same boot: "" and "" without the choice gives false.
  const std::vector<Case> cases = {
      {"the service restarted under a connection", true, false, "b1", "b1", true},
      {"the machine restarted, not chosen", true, false, "b1", "b2", false},
      {"the machine restarted, chosen", true, true, "b1", "b2", true},
      {"the user disconnected", false, true, "b1", "b1", false},
      {"the boot cannot be told, not chosen", true, false, "", "", false},
      {"the boot cannot be told, chosen", true, true, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resume r{.request = {.reconnectAfterRestart = c.afterRestart}, .wanted = c.wanted, .boot = c.boot};
    EXPECT_EQ(ShouldResume(r, c.bootNow), c.resume);
  }
}

TEST(ServiceResume, ComesBackFromTheCachesWithoutThePassword) {
  Resume r = sample();
  r.request.password = "s3cret";
  ConnectRequest run = ResumeRequest(r);
  // sample() does not set cacheTunnel, so it is ResumeRequest that has to turn it on.
  EXPECT_TRUE(run.cacheTunnel);
  EXPECT_EQ(run.password, "");
  EXPECT_EQ(run.key, "wg-turn:home");
  EXPECT_TRUE(run.keepIPv6);
  EXPECT_TRUE(run.lanDNS);
  EXPECT_FALSE(run.strict);
}

TEST(ServiceResume, FileIsPrivateWholeAndHoldsNoPassword) {
  files::TempDir dir;
  Resume r = sample();
  r.request.password = "s3cret";
  ASSERT_TRUE(SaveResume(dir.path(), r));
  const std::string path = dir / std::string(kResumeFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = files::read(path);
  ASSERT_TRUE(text);
  // The raw text is searched, so a password stored under any member would be found.
  EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
  auto loaded = LoadResume(dir.path());
  ASSERT_TRUE(loaded);
  // Compared with sample() and not with r, which still holds the password.
  EXPECT_EQ(*loaded, sample());
}

TEST(ServiceResume, UnusableFilesAreIgnored) {
  // In order: empty, cut short, not an object, another version, no request, and a wrong type
  // inside the request and for wanted. One bad member rejects the whole record.
  for (std::string text :
       {"", "{", "[]", R"({"v":2,"request":{},"wanted":true})", R"({"v":1,"wanted":true})",
        R"({"v":1,"request":{"strict":"yes"},"wanted":true})", R"({"v":1,"request":{},"wanted":"yes"})"}) {
    SCOPED_TRACE(text);
    files::TempDir dir;
    ASSERT_TRUE(files::write(dir / std::string(kResumeFile), text, 0600));
    EXPECT_FALSE(LoadResume(dir.path()));
  }
  files::TempDir empty;
  EXPECT_FALSE(LoadResume(empty.path()));
}

// ShouldResume takes an empty boot as unknown and compares the rest for equality, so the value
// must be non-empty and the same on every call.
TEST(ServiceResume, KnowsThisBoot) {
  const std::string boot = CurrentBoot();
  EXPECT_FALSE(boot.empty());
  EXPECT_EQ(CurrentBoot(), boot);
}
