// The tray for real: under a virtual X server with a tray host (trayer), the panel shows a state
// icon with its menu, notifies, hides on close while the connection stays, and asks before Quit
// disconnects.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "guisupport.h"
#include "support/testing.h"
#include "window.h"

namespace {

using namespace std::chrono_literals;

// Connects, stays until the test lets it drop the connection by itself, then ends with status 0.
const char* kEngine = R"SH(#!/bin/sh
trap 'echo "[cli] shutting down"; exit 0' INT
state() { printf '%s\n' "$1" >&3; }
state '{"state":"connecting","phase":"signing in"}'
echo "[cli] logging in to https://panel.example …"
state '{"state":"connecting","phase":"bringing tunnel up"}'
echo "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
state '{"state":"connected","since":1766030400,"tunnel":"xturn0","rx":0,"tx":0}'
while [ ! -e "$FAKE_DIR/drop" ]; do sleep 0.05; done
state '{"state":"reconnecting","reason":"relay exited","attempt":1}'
echo "[cli] reconnecting: relay client exited (attempt 1, in 1 s)"
while [ ! -e "$FAKE_DIR/end" ]; do sleep 0.05; done
exit 0
)SH";

// Gives each test clean settings, a tray host and a scratch directory that the fake engine knows
// as FAKE_DIR. The engine is a shell script: its states go out on descriptor 3 and its log on
// standard output. A test moves the script on by creating the file "drop" or "end" there, then
// waits for the window and the tray to follow.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings outlast a window, so a language or option stored by one test would otherwise reach
    // the next. The expected texts are English unless a test switches.
    QSettings(QString(gui::kAppId)).clear();
    QSettings(QString(gui::kAppId)).setValue("lang", "en");
    (void)files::removeAll(guitest::supportDir());
    env_.set("FAKE_DIR", scratch_.path());
    // The tray host is a separate process and may still be starting. A fatal failure in SetUp
    // keeps the test body from running without it.
    ASSERT_TRUE(guitest::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s))
        << "no tray host on this display";
  }
  files::TempDir scratch_{"zepra-tray-test"};
  // Declared after scratch_ and so destroyed before it: the directory outlives the variable that
  // names it.
  testing_support::ScopedEnv env_;
};

TEST_F(TrayTest, StateIconMenuAndNotificationsFollowTheConnection) {
  gui::Window w(guitest::scriptImage(kEngine));
  w.show();
  tray::Tray* t = w.trayIcon();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->icon()->isVisible());
  EXPECT_EQ(t->state(), tray::State::Off);
  // Reads the menu anew at each call and leaves out separators, which have no text to compare.
  const auto texts = [&] {
    QStringList out;
    for (QAction* a : t->menu()->actions()) {
      if (!a->isSeparator()) out << a->text();
    }
    return out;
  };
  EXPECT_EQ(texts(), (QStringList{"Connect", "Disconnect", "Show window", "Quit"}));
  EXPECT_TRUE(t->connectAction()->isEnabled());
  EXPECT_FALSE(t->disconnectAction()->isEnabled());
  // The cache key identifies an icon's contents, so a changed key shows that the tray swapped its
  // icon without comparing pixels.
  const qint64 offIcon = t->icon()->icon().cacheKey();

  // Connect from the tray's menu.
  t->connectAction()->trigger();
  // The state arrives from the script through the event loop, so it has to be waited for; the
  // icon, tooltip and actions are then expected to agree with it at once.
  ASSERT_TRUE(guitest::waitUntil([&] { return t->state() == tray::State::On; }));
  EXPECT_NE(t->icon()->icon().cacheKey(), offIcon);
  EXPECT_TRUE(t->icon()->toolTip().endsWith("Connected"));
  EXPECT_FALSE(t->connectAction()->isEnabled());
  EXPECT_TRUE(t->disconnectAction()->isEnabled());
  // The notice has a wait of its own because it may come later than the On state.
  ASSERT_TRUE(guitest::waitUntil([&] { return !w.notices().empty(); }));
  EXPECT_EQ(w.notices().back(), "The tunnel is connected.");

  // Closing the window hides it; the connection stays.
  EXPECT_FALSE(w.close());
  // close() returned false because the window refused the close and hid itself, so the object and
  // its engine live on.
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.engine().Status(), "Connected");

  // What happens meanwhile comes as notifications.
  testing_support::writeFile(scratch_ / "drop", "");
  // The "drop" file lets the script leave its first loop and report the lost connection. The exact
  // count also catches a repeated notice for the first connect.
  ASSERT_TRUE(guitest::waitUntil([&] { return w.notices().size() == 2; }));
  EXPECT_EQ(w.notices().back(), "The connection was lost; reconnecting…");
  EXPECT_EQ(t->state(), tray::State::Busy);
  testing_support::writeFile(scratch_ / "end", "");
  // After "end" the script exits with status 0 though nobody asked to disconnect. That reads as a
  // tunnel gone by itself, and the tray shows Off, not Failed.
  ASSERT_TRUE(guitest::waitUntil([&] { return w.notices().size() == 3; }));
  EXPECT_EQ(w.notices().back(), "The tunnel went down by itself.");
  EXPECT_EQ(t->state(), tray::State::Off);

  t->showAction()->trigger();
  EXPECT_TRUE(w.isVisible());
}

TEST_F(TrayTest, AFailureIsNotifiedWithItsReason) {
  // The script reports the failure both as a log line and as a state on descriptor 3, then exits
  // with 1. The doubled backslash leaves "\n" for the shell's printf to expand.
  gui::Window w(guitest::scriptImage(
      "#!/bin/sh\necho '[cli] error: auth: HTTP 401'\n"
      "printf '%s\\n' '{\"state\":\"failed\",\"cause\":\"wrong credentials\",\"error\":\"auth: "
      "HTTP 401\"}' >&3\nexit 1\n"));
  // Set before the connection starts, so the notice is already worded in Russian. The user reads a
  // plain sentence in place of the raw "auth: HTTP 401".
  w.applyLanguage("ru");
  // The window was never shown; click() works on a hidden button all the same.
  w.findChild<QPushButton*>("connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return !w.notices().empty(); }));
  EXPECT_EQ(QString::fromStdString(w.notices().back()),
            QString::fromUtf8("Не удалось подключиться. Неверный логин или пароль."));
  EXPECT_EQ(w.trayIcon()->state(), tray::State::Failed);
  EXPECT_EQ(w.trayIcon()->menu()->actions().back()->text(), QString::fromUtf8("Выход"));
}

// A relay blip of a fraction of a second is no news: only the connection that lasted is told.
TEST_F(TrayTest, ABlipGivesNoNotification) {
  gui::Window w(guitest::scriptImage(R"SH(#!/bin/sh
trap 'echo "[cli] shutting down"; exit 0' INT
echo "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
echo '{"state":"connected","since":1,"tunnel":"xturn0","rx":0,"tx":0}' >&3
while [ ! -e "$FAKE_DIR/drop" ]; do sleep 0.05; done
echo "[cli] reconnecting: relay client exited (attempt 1, in 0 s)"
echo '{"state":"reconnecting","reason":"relay client exited","attempt":1,"nextTry":1}' >&3
sleep 0.2
echo "[cli] relay ready again"
echo '{"state":"connected","since":2,"tunnel":"xturn0","rx":0,"tx":0}' >&3
while :; do sleep 0.05; done
)SH"));
  w.show();
  w.trayIcon()->connectAction()->trigger();
  // The first notice must be in before the drop, or the count further down could not tell a late
  // "connected" from news about the blip.
  ASSERT_TRUE(guitest::waitUntil([&] { return w.notices().size() == 1; }));
  EXPECT_EQ(w.notices().back(), "The tunnel is connected.");
  testing_support::writeFile(scratch_ / "drop", "");
  // This log line comes after the script's 0.2 s pause, so the blip is over before the wait for
  // silence begins.
  ASSERT_TRUE(guitest::waitUntil([&] { return str::contains(w.logText(), "relay ready again"); }));
  // Success here means the wait runs its full 3 s without a second notice, which leaves time for a
  // delayed one to turn up.
  EXPECT_FALSE(guitest::waitUntil([&] { return w.notices().size() > 1; }, 3s)) << w.notices().back();
  EXPECT_EQ(w.trayIcon()->state(), tray::State::On);
  // The script loops until it is stopped, so the test ends it through Quit, with the question
  // answered in advance.
  w.setQuitConfirmation([] { return true; });
  w.trayIcon()->quitAction()->trigger();
  QCoreApplication::processEvents();
}

// "Connect when I log in": the session starts the panel, which stays in the tray and connects.
TEST_F(TrayTest, ALogInStartStaysInTheTrayAndConnects) {
  gui::Window w(guitest::scriptImage(kEngine));
  // Takes the place of show() and of a click on Connect: nothing else in this test starts the
  // connection.
  w.startAtLogin();
  ASSERT_NE(w.trayIcon(), nullptr);
  EXPECT_TRUE(w.trayIcon()->icon()->isVisible());
  ASSERT_TRUE(guitest::waitUntil([&] { return w.trayIcon()->state() == tray::State::On; }));
  EXPECT_FALSE(w.isVisible()) << "the window opens only when asked for";
  EXPECT_EQ(w.engine().Status(), "Connected");
  w.trayIcon()->showAction()->trigger();
  EXPECT_TRUE(w.isVisible());
  w.setQuitConfirmation([] { return true; });
  w.trayIcon()->quitAction()->trigger();
  QCoreApplication::processEvents();
}

TEST_F(TrayTest, QuitAsksBeforeItDisconnects) {
  gui::Window w(guitest::scriptImage(kEngine));
  w.show();
  int asked = 0;
  bool answer = false;
  // Stands in for the question put to the user, which a test could not answer. It captures by
  // reference, so changing answer later changes the reply to the next Quit.
  w.setQuitConfirmation([&] {
    ++asked;
    return answer;
  });
  w.trayIcon()->connectAction()->trigger();
  ASSERT_TRUE(guitest::waitUntil([&] { return w.engine().Status() == "Connected"; }));

  w.trayIcon()->quitAction()->trigger();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(w.engine().Status(), "Connected") << "No keeps the connection";
  EXPECT_TRUE(w.isVisible());

  answer = true;
  w.trayIcon()->quitAction()->trigger();
  EXPECT_EQ(asked, 2);
  // Read without a wait, so the disconnect has to be complete by the time trigger() returns.
  EXPECT_EQ(w.engine().Status(), "Idle") << "Yes disconnects";
  EXPECT_FALSE(w.isVisible());
  QCoreApplication::processEvents();  // the quit request is consumed here; the test loop goes on
}

}  // namespace

// A main of its own, because the environment must be settled before QApplication is built, and the
// application must exist before a test creates a window.
int main(int argc, char** argv) {
  // The display of the virtual X server stays; everything else is private to the test.
  const char* display = std::getenv("DISPLAY");
  // Copied into a string because the pointer from getenv need not stay valid once the environment
  // is changed.
  const std::string keep = display != nullptr ? display : "";
  guitest::isolateEnvironment(false);
  // Put back before QApplication opens the display. With no display at the start, nothing is set.
  if (!keep.empty()) ::setenv("DISPLAY", keep.c_str(), 1);
  QApplication app(argc, argv);
  gui::applyDarkTheme(app);
  // Tests hide their only window and carry on; by default Qt may quit when the last window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
