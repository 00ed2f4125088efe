// Reading other processes from /proc: a process that is gone, or ends while it is read, is an
// answer ("gone"), never an error, and kernel text that does not read as expected is no value.
#include "base/procinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/shutdown.h"
#include "base/log.h"

namespace procinfo {
namespace {

TEST(ProcStat, FieldsAfterTheCommandNameWhateverTheNameHolds) {
  // 52 fields as the kernel writes them; state, group and start time are the ones read.
  const std::string tail =
      " 1 100 100 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 987654321 1000 10 "
      "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    std::string name, text;
    std::optional<char> state;
    pid_t group = 0;
    uint64_t start = 0;
  };
  const Case cases[] = {
      {"plain", "4242 (sleep) S" + tail, 'S', 100, 987654321},
      {"blanks and parentheses in the name", "4242 (a) (b ) c) R" + tail, 'R', 100, 987654321},
      {"zombie", "4242 (sh) Z" + tail, 'Z', 100, 987654321},
      {"start time at the largest value",
       "1 (x) S 1 100 100 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 0", 'S', 100,
       18446744073709551615ull},
      {"empty (read after the process went)", "", std::nullopt},
      {"no command name", "4242 sleep S" + tail, std::nullopt},
      {"cut short before the start time", "4242 (sleep) S 1 100 100 0 -1 4194560 0 0 0", std::nullopt},
      {"start time too large", "1 (x) S 1 100 100 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616 0",
       std::nullopt},
      {"start time not a number", "1 (x) S 1 100 100 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12ab 0", std::nullopt},
      {"group not a number", "1 (x) S 1 -- 100 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0", std::nullopt},
      {"state of two letters", "1 (x) SS 1 100 100 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stat = detail::parseStat(c.text);
    ASSERT_EQ(stat.has_value(), c.state.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state);
    EXPECT_EQ(stat->group, c.group);
    EXPECT_EQ(stat->startTime, c.start);
  }
}

TEST(ProcStat, LiveZombieAndReapedProcesses) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::setpgid(child, child);  // whichever of the two gets there first

  auto live = identify(child);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->executable, identify(::getpid())->executable) << "a fork runs its parent's program";
  EXPECT_TRUE(isSameProcess(child, *live));
  EXPECT_TRUE(groupHasLiveMembers(child));

  // Ended but not yet reaped: the kernel still lists it, but it runs nothing any more.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(identify(child));
  EXPECT_FALSE(isSameProcess(child, *live));
  EXPECT_FALSE(groupHasLiveMembers(child));

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(identify(child));
  EXPECT_FALSE(groupHasLiveMembers(child));
  EXPECT_FALSE(runsProgram(child, live->startTime, live->executable));
}

// What the standard library may throw past every check, in any thread, still ends the run as a
// fatal error does: one error line, the armed clean-ups (all of them, even after one that
// throws), status 1, never an abort.
TEST(UncaughtException, EndsTheRunThroughItsCleanUps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the log, where the check below reads
        app::catchTerminationSignals();
        app::armCleanup("first", [] { logf("[cli] first clean-up ran"); });
        app::armCleanup("throwing", [] { throw std::runtime_error("clean-up failed"); });
        std::thread([] { (void)std::stoull("not a number"); }).join();
      },
      ::testing::ExitedWithCode(1),
      "\\[cli\\] error: stoull.*\\[cli\\] error: throwing: clean-up failed.*\\[cli\\] first clean-up ran");
}

}  // namespace
}  // namespace procinfo
