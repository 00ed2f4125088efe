// The panel's session log keeps the newest output within its cap, in two files at most.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "sessionlog.h"
#include "support/testing.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;

// Exercises the capped session log through real files in a temporary directory: a Log is opened,
// records are written, and the path and its ".1" neighbour are read back. A record that would take
// the current file past the cap first moves that file to ".1", replacing what was there, and then
// starts a new one. The number in each generated line makes lost or reordered output visible.
std::string line(int n) {
  return "line " + std::to_string(n) + " from a chatty relay client\n";  // 32 to 35 bytes
}

TEST(SessionLog, RotatesOnceAtTheCapKeepingTheNewestLinesInOrder) {
  files::TempDir dir;
  const std::string path = files::join(dir.path(), "session.log");
  constexpr size_t kCap = 1000;
  auto log = sessionlog::Log::open(path, kCap);
  ASSERT_TRUE(log) << log.error().message();
  std::string all;
  for (int n = 0; n < 200; ++n) {  // about seven times the cap
    ASSERT_TRUE(log->write(line(n)));
    all += line(n);
  }
  const std::string current = readFile(path), older = readFile(path + ".1");
  EXPECT_LE(current.size(), kCap);
  EXPECT_LE(older.size(), kCap);
  // The older file was closed because the next record did not fit, and that record opened the
  // current one, so together they pass the cap. With 36-byte records, 27 make 972 bytes and the
  // 28th brings the sum to 1008.
  EXPECT_GE(older.size() + current.size(), kCap) << "less than the cap is kept";
  // The two files are the tail of the output, the older one first, cut at a line.
  const std::string kept = older + current;
  // Comparing with the end of everything written also proves that no record was lost between the
  // two files.
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  EXPECT_EQ(older.rfind("line ", 0), 0u);
  EXPECT_EQ(current.rfind("line ", 0), 0u);
  EXPECT_FALSE(files::exists(path + ".2"));
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(path + ".1"), 0600);
}

TEST(SessionLog, ARecordAboveTheCapIsKeptWholeAndRotatedAwayByTheNext) {
  files::TempDir dir;
  const std::string path = files::join(dir.path(), "session.log");
  auto log = sessionlog::Log::open(path, 100);
  ASSERT_TRUE(log);
  const std::string big(300, 'x');
  ASSERT_TRUE(log->write("first\n"));
  // 300 bytes can never fit under a cap of 100, so the record is neither cut nor refused; it gets
  // a file of its own.
  ASSERT_TRUE(log->write(big));
  EXPECT_EQ(readFile(path + ".1"), "first\n");
  EXPECT_EQ(readFile(path), big);
  ASSERT_TRUE(log->write("after\n"));
  EXPECT_EQ(readFile(path + ".1"), big);
  EXPECT_EQ(readFile(path), "after\n");
}

TEST(SessionLog, ReplacesLinksAtBothNamesInsteadOfWritingThroughThem) {
  files::TempDir dir;
  const std::string path = files::join(dir.path(), "session.log");
  const std::string victim = files::join(dir.path(), "victim");
  testing_support::writeFile(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".1").c_str()), 0);
  // The cap of 10 makes both names get used: "one line\n" is 9 bytes and fits, and the 10 bytes
  // that follow force a rotation.
  auto log = sessionlog::Log::open(path, 10);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("one line\n"));
  ASSERT_TRUE(log->write("two lines\n"));
  EXPECT_EQ(readFile(victim), "precious\n");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a leftover link and report the victim as a
  // regular file.
  ASSERT_EQ(::lstat((path + ".1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(path + ".1"), "one line\n");
  EXPECT_EQ(readFile(path), "two lines\n");
}

TEST(SessionLog, StartsEachRunAfresh) {
  files::TempDir dir;
  const std::string path = files::join(dir.path(), "session.log");
  testing_support::writeFile(path, "last run\n");
  auto log = sessionlog::Log::open(path);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("this run\n"));
  EXPECT_EQ(readFile(path), "this run\n");
}

}  // namespace
