// One panel per user: a second start of the real panel executable hands over to the first and
// exits without touching the support folder; a lock left by a dead panel is taken over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLockFile>
#include <QSysInfo>

#include "base/files.h"
#include "base/process.h"
#include "guisupport.h"
#include "instance.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;

const QString kName = QStringLiteral("zepra-tunlet-gui");

TEST(SingleInstance, ASecondPanelHandsOverToTheFirstAndLeavesTheSupportFolderAlone) {
  int shown = 0;
  instance::Single first(kName, [&] { ++shown; });
  ASSERT_EQ(first.role(), instance::Single::Role::First) << first.problem().toStdString();
  ASSERT_FALSE(files::exists(guitest::supportDir()));

  // The panel as installed, started a second time by the same user.
  proc::Options second{.argv = {ZEPRA_GUI_BIN}, .out = proc::Output::Pipe};
  auto child = proc::spawn(second);
  ASSERT_TRUE(child) << child.error().message();
  std::optional<proc::ExitStatus> exit;
  ASSERT_TRUE(guitest::waitUntil(
      [&] {
        exit = (*child)->waitFor(std::chrono::milliseconds(0));
        return exit.has_value();
      },
      30s));
  EXPECT_TRUE(exit->ok()) << exit->text();
  ASSERT_TRUE(guitest::waitUntil([&] { return shown == 1; }, 5s))
      << "the first panel was asked to come forward";
  EXPECT_FALSE(files::exists(guitest::supportDir())) << "the second panel touched the support folder";

  // And again: the first panel keeps listening.
  auto third = proc::spawn(second);
  ASSERT_TRUE(third);
  ASSERT_TRUE(
      guitest::waitUntil([&] { return (*third)->waitFor(std::chrono::milliseconds(0)).has_value(); }, 30s));
  ASSERT_TRUE(guitest::waitUntil([&] { return shown == 2; }, 5s));
}

TEST(SingleInstance, ALockLeftByADeadPanelIsTakenOver) {
  // A process that has ended: its number names no living panel.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string lock = instance::socketPath(kName + QStringLiteral(".lock")).toStdString();
  testing_support::writeFile(
      lock, std::to_string(dead) + "\nzepra-tunlet-gui\n" + QSysInfo::machineHostName().toStdString() + "\n");
  // A socket file of the dead panel is left too.
  testing_support::writeFile(instance::socketPath(kName + QStringLiteral(".sock")).toStdString(), "");

  int shown = 0;
  instance::Single panel(kName, [&] { ++shown; });
  EXPECT_EQ(panel.role(), instance::Single::Role::First) << panel.problem().toStdString();
  instance::Single later(kName, [] {});
  EXPECT_EQ(later.role(), instance::Single::Role::HandedOver);
  ASSERT_TRUE(guitest::waitUntil([&] { return shown == 1; }, 5s));
}

}  // namespace

int main(int argc, char** argv) {
  guitest::isolateEnvironment(false);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
