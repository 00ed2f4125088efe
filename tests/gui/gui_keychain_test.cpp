// The password in a real credential store (gnome-keyring on a private session bus, see
// with-keyring.sh): saving, reading, and taking over the old plain-text preference.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include "base/strings.h"
#include "guisupport.h"
#include "keychain.h"
#include "support/testing.h"
#include "window.h"

namespace {

// One name leads to both places a password can be: the credential store's entry and the QSettings
// preferences. The tests therefore share state outside the process.
const QString kService = QString(gui::kAppId);

class KeychainTest : public ::testing::Test {
 protected:
  // Both places outlive a test, so each test starts by emptying them. Deleting from an empty store
  // counts as success, and a failed ASSERT here keeps the test body from running on leftovers.
  void SetUp() override {
    QSettings(kService).clear();
    ASSERT_TRUE(keychain::deletePassword(kService));
  }
  static QVariant pref(const char* key) { return QSettings(kService).value(key); }
  // The result has two layers: an error when the store cannot be read, and an empty optional when
  // it holds no password. Both come back as nullopt, but the error also fails the test, so it
  // cannot pass for an empty store.
  static std::optional<QString> stored() {
    auto r = keychain::readPassword(kService);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::nullopt;
  }
};

TEST_F(KeychainTest, StoreReadAndDelete) {
  EXPECT_EQ(stored(), std::nullopt);
  ASSERT_TRUE(keychain::writePassword(kService, " spaced pässword "));
  EXPECT_EQ(stored(), QString(" spaced pässword "));
  ASSERT_TRUE(keychain::writePassword(kService, "second"));
  EXPECT_EQ(stored(), QString("second"));
  ASSERT_TRUE(keychain::deletePassword(kService));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(keychain::deletePassword(kService)) << "deleting nothing is fine";
}

TEST_F(KeychainTest, LegacyPlainTextPasswordMovesIntoTheStore) {
  QSettings(kService).setValue("password", "legacy secret");
  {
    // The inner scope destroys the window first, so the checks after it see what was left behind
    // for the next start.
    gui::Window w(guitest::scriptImage("#!/bin/sh\n"));
    EXPECT_EQ(w.findChild<QLineEdit*>("password")->text(), "legacy secret");
  }
  EXPECT_EQ(stored(), QString("legacy secret"));
  EXPECT_FALSE(QSettings(kService).contains("password"));
  // Reads the settings file itself, since a key gone from the API does not prove that its text has
  // left the disk.
  const std::string file = QSettings(kService).fileName().toStdString();
  EXPECT_FALSE(str::contains(testing_support::readFile(file), "legacy secret"));

  // The next start reads it from the store.
  gui::Window again(guitest::scriptImage("#!/bin/sh\n"));
  EXPECT_EQ(again.findChild<QLineEdit*>("password")->text(), "legacy secret");
}

TEST_F(KeychainTest, StoredPasswordWinsAndAStaleCopyIsRemoved) {
  ASSERT_TRUE(keychain::writePassword(kService, "current"));
  QSettings(kService).setValue("password", "stale");
  gui::Window w(guitest::scriptImage("#!/bin/sh\n"));
  EXPECT_EQ(w.findChild<QLineEdit*>("password")->text(), "current");
  EXPECT_FALSE(QSettings(kService).contains("password"));
  EXPECT_EQ(stored(), QString("current"));
}

TEST_F(KeychainTest, ConnectAndCloseSaveThePasswordAsTyped) {
  {
    gui::Window w(guitest::scriptImage("#!/bin/sh\necho done\n"));
    w.show();
    w.findChild<QLineEdit*>("login")->setText("bob");
    w.findChild<QLineEdit*>("password")->setText("  typed with spaces ");
    w.findChild<QPushButton*>("connect")->click();
    // Checked before the window closes: the click alone must have saved the password, spaces
    // included.
    EXPECT_EQ(stored(), QString("  typed with spaces "));
    EXPECT_FALSE(QSettings(kService).contains("password"));
    // The script ends at once, and the button is enabled again when the run is over. The new text
    // typed after that can reach the store only through close.
    ASSERT_TRUE(guitest::waitUntil([&] { return w.findChild<QPushButton*>("connect")->isEnabled(); }));
    w.findChild<QLineEdit*>("password")->setText("changed");
    w.close();
  }
  EXPECT_EQ(stored(), QString("changed"));
  // An emptied field removes the saved password.
  gui::Window w(guitest::scriptImage("#!/bin/sh\n"));
  EXPECT_EQ(w.findChild<QLineEdit*>("password")->text(), "changed");
  w.findChild<QLineEdit*>("password")->clear();
  w.close();
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  // with-keyring.sh already gave this program its own HOME and session bus.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
