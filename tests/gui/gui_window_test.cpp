// The window offscreen: texts of both languages, preferences, the log view, Connect, Disconnect and
// closing, with fake engines in place of the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "guisupport.h"
#include "support/testing.h"
#include "window.h"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::ScopedEnv;

const char* kConnectingEngine = R"SH(#!/bin/sh
trap 'touch "$FAKE_DIR/interrupted"; echo "[cli] shutting down"; exit 0' INT
echo "[cli] logging in to https://panel.example …"
echo "[cli] authenticated as bob"
echo "[freeturn] listen ready: 127.0.0.1:9000 (waiting for DTLS…)"
echo "[freeturn] DTLS ready — WireGuard can connect"
echo "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
while :; do sleep 0.05; done
)SH";

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings(QString(gui::kAppId)).clear();
    (void)files::removeAll(guitest::supportDir());
    scratchEnv_.set("FAKE_DIR", scratch_.path());
  }

  std::unique_ptr<gui::Window> open(const std::string& engine = kConnectingEngine) {
    auto w = std::make_unique<gui::Window>(guitest::scriptImage(engine));
    w->show();
    return w;
  }

  template <class T>
  static T* child(gui::Window& w, const char* name) {
    T* found = w.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static QString text(gui::Window& w, const char* label) { return child<QLabel>(w, label)->text(); }
  static QString formLabel(gui::Window& w, const char* field) {
    auto* form = w.findChild<QFormLayout*>();
    auto* label = qobject_cast<QLabel*>(form->labelForField(child<QWidget>(w, field)));
    return label ? label->text() : QString();
  }

  static QVariant pref(const char* key) { return QSettings(QString(gui::kAppId)).value(key); }

  files::TempDir scratch_{"zepra-window-test"};
  ScopedEnv scratchEnv_;
};

struct Texts {
  const char* title;
  const char* login;
  const char* password;
  const char* key;
  const char* api;
  const char* connect;
  const char* disconnect;
  const char* status;
  const char* logHint;
  const char* language;
  const char* cacheTunnel;
  const char* idle;
  const char* ru;
  const char* en;
};

const Texts kRussian{"Zepra Tunlet", "Логин", "Пароль", "Ключ", "API", "Подключить", "Отключить", "Статус",
                     "Лог (DTLS established = туннель готов)", "Язык", "Кэш-туннель (только из кэша, без логина)",
                     "Ожидание", "Русский", "English"};
const Texts kEnglish{"Zepra Tunlet", "Login", "Password", "Key", "API", "Connect", "Disconnect", "Status",
                     "Log (DTLS established = tunnel path ready)", "Language", "Cache tunnel (reconnect from cache only)",
                     "Idle", "Russian", "English"};

void expectTexts(gui::Window& w, const Texts& t) {
  auto field = [&](const char* name) { return w.findChild<QLineEdit*>(name); };
  EXPECT_EQ(w.windowTitle(), u(t.title));
  EXPECT_EQ(field("login")->placeholderText(), u(t.login));
  EXPECT_EQ(field("password")->placeholderText(), u(t.password));
  EXPECT_EQ(field("key")->placeholderText(), u(t.key) + u(" (wg-turn:…)"));
  EXPECT_EQ(field("api")->placeholderText(), u(t.api));
  EXPECT_EQ(w.findChild<QPushButton*>("connect")->text(), u(t.connect));
  EXPECT_EQ(w.findChild<QPushButton*>("disconnect")->text(), u(t.disconnect));
  EXPECT_EQ(w.findChild<QLabel*>("statusCaption")->text(), u(t.status));
  EXPECT_EQ(w.findChild<QLabel*>("logHint")->text(), u(t.logHint));
  EXPECT_EQ(w.findChild<QLabel*>("languageCaption")->text(), u(t.language));
  EXPECT_EQ(w.findChild<QCheckBox*>("cacheTunnel")->text(), u(t.cacheTunnel));
  EXPECT_EQ(w.findChild<QLabel*>("statusValue")->text(), u(t.idle));

  auto* form = w.findChild<QFormLayout*>();
  ASSERT_EQ(form->rowCount(), 4);
  const char* fields[] = {"login", "password", "key", "api"};
  const char* labels[] = {t.login, t.password, t.key, t.api};
  for (int row = 0; row < 4; ++row) {
    auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), u(labels[row]));
    EXPECT_EQ(form->itemAt(row, QFormLayout::FieldRole)->widget(), field(fields[row]));
  }
  // The radio options in their fixed order: Russian first.
  auto* group = w.findChild<QButtonGroup*>();
  ASSERT_EQ(group->buttons().size(), 2);
  EXPECT_EQ(group->buttons()[0]->text(), u(t.ru));
  EXPECT_EQ(group->buttons()[1]->text(), u(t.en));
}

TEST_F(WindowTest, FirstStartWithoutPreferences) {
  auto w = open();
  EXPECT_EQ(w->language(), "ru");
  expectTexts(*w, kRussian);
  EXPECT_TRUE(child<QRadioButton>(*w, "langRU")->isChecked());
  EXPECT_EQ(child<QLineEdit>(*w, "login")->text(), "");
  EXPECT_EQ(child<QLineEdit>(*w, "api")->text(), QString::fromStdString(settings::defaultAPIBase()));
  EXPECT_EQ(child<QLineEdit>(*w, "password")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(child<QCheckBox>(*w, "cacheTunnel")->isChecked());
  EXPECT_TRUE(child<QPushButton>(*w, "connect")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled());
  EXPECT_TRUE(child<QPlainTextEdit>(*w, "log")->isReadOnly());
  EXPECT_EQ(w->size(), QSize(520, 500));
  EXPECT_EQ(pref("lang").toString(), "ru");
}

TEST_F(WindowTest, StoredPreferencesFillTheFields) {
  const std::pair<const char*, std::string> langs[] = {
      {" РУССКИЙ ", "ru"}, {"Russian", "ru"}, {"rus", "ru"}, {"de", "en"}, {"EN", "en"}};
  for (const auto& [stored, want] : langs) {
    SCOPED_TRACE(stored);
    {
      QSettings prefs{QString(gui::kAppId)};
      prefs.setValue("lang", u(stored));
      prefs.setValue("login", "bob");
      prefs.setValue("key", "wg-turn:home");
      prefs.setValue("api", "  https://api.example  ");
      prefs.setValue("cache_tunnel", true);
    }
    auto w = open();
    EXPECT_EQ(w->language(), want);
    expectTexts(*w, want == "ru" ? kRussian : kEnglish);
    EXPECT_EQ(child<QLineEdit>(*w, "login")->text(), "bob");
    EXPECT_EQ(child<QLineEdit>(*w, "key")->text(), "wg-turn:home");
    EXPECT_EQ(child<QLineEdit>(*w, "api")->text(), "https://api.example");
    EXPECT_TRUE(child<QCheckBox>(*w, "cacheTunnel")->isChecked());
    EXPECT_EQ(pref("lang").toString().toStdString(), want);
  }
}

TEST_F(WindowTest, ChoosingALanguageSwitchesEveryText) {
  auto w = open();
  expectTexts(*w, kRussian);
  child<QRadioButton>(*w, "langEN")->click();
  EXPECT_EQ(w->language(), "en");
  expectTexts(*w, kEnglish);
  EXPECT_TRUE(child<QRadioButton>(*w, "langEN")->isChecked());
  EXPECT_FALSE(child<QRadioButton>(*w, "langRU")->isChecked());
  EXPECT_EQ(pref("lang").toString(), "en");

  child<QRadioButton>(*w, "langRU")->click();
  EXPECT_EQ(w->language(), "ru");
  expectTexts(*w, kRussian);
  EXPECT_EQ(pref("lang").toString(), "ru");
}

TEST_F(WindowTest, StatusFollowsTheEngineInTheChosenLanguage) {
  auto w = open();
  child<QLineEdit>(*w, "login")->setText("bob");
  child<QPushButton>(*w, "connect")->click();
  EXPECT_FALSE(child<QPushButton>(*w, "connect")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(*w, "disconnect")->isEnabled());
  for (const char* name : {"login", "password", "key", "api", "cacheTunnel", "langRU", "langEN"}) {
    EXPECT_FALSE(child<QWidget>(*w, name)->isEnabled()) << name;
  }
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Подключено"); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return str::contains(w->logText(), "connected via xturn0"); }));
  EXPECT_TRUE(str::startsWith(w->logText(), "starting "));
  EXPECT_EQ(w->engine().Status(), "Connected");

  child<QPushButton>(*w, "disconnect")->click();
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled()) << "disables itself at once";
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ожидание"); }));
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled());
  for (const char* name : {"login", "password", "key", "api", "cacheTunnel", "langRU", "langEN"}) {
    EXPECT_TRUE(child<QWidget>(*w, name)->isEnabled()) << name;
  }
  EXPECT_TRUE(files::exists(scratch_ / "interrupted"));
  ASSERT_TRUE(guitest::waitUntil([&] { return str::endsWith(w->logText(), "process exited"); }));
}

TEST_F(WindowTest, ConnectSavesTheFieldsAndClearsTheLog) {
  auto w = open("#!/bin/sh\necho fresh run\n");
  w->appendLog("line of the previous run");
  child<QLineEdit>(*w, "login")->setText("  bob  ");
  child<QLineEdit>(*w, "key")->setText(" k1 ");
  child<QLineEdit>(*w, "api")->setText(" https://api.example ");
  child<QLineEdit>(*w, "password")->setText("secret-typed");
  child<QPushButton>(*w, "connect")->click();
  EXPECT_EQ(pref("login").toString(), "bob");
  EXPECT_EQ(pref("key").toString(), "k1");
  EXPECT_EQ(pref("api").toString(), "https://api.example");
  EXPECT_EQ(pref("lang").toString(), "ru");
  EXPECT_EQ(pref("cache_tunnel").toBool(), false);
  EXPECT_FALSE(QSettings(QString(gui::kAppId)).contains("password")) << "the password stays out of the preferences";
  const std::string prefsFile = QSettings(QString(gui::kAppId)).fileName().toStdString();
  EXPECT_FALSE(str::contains(readFile(prefsFile), "secret-typed"));

  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  guitest::waitUntil([&] { return str::endsWith(w->logText(), "process exited"); });
  EXPECT_FALSE(str::contains(w->logText(), "previous run"));
  EXPECT_TRUE(str::contains(w->logText(), "fresh run"));
  EXPECT_EQ(child<QPlainTextEdit>(*w, "log")->toPlainText().toStdString(), w->logText());
}

TEST_F(WindowTest, CacheTunnelIsStoredAtOnce) {
  auto w = open();
  child<QCheckBox>(*w, "cacheTunnel")->click();
  EXPECT_EQ(pref("cache_tunnel").toBool(), true);
  child<QCheckBox>(*w, "cacheTunnel")->click();
  EXPECT_EQ(pref("cache_tunnel").toBool(), false);
}

TEST_F(WindowTest, StartFailureIsShownAndTheWindowReturnsToIdle) {
  auto w = open("");
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ошибка"); }));
  EXPECT_EQ(w->logText(), "error: embedded CLI binary is empty — rebuild with build.sh");
  EXPECT_EQ(w->engine().Status(), "Error");
  EXPECT_EQ(w->engine().LastError(), "embedded CLI binary is empty — rebuild with build.sh");
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled());
}

TEST_F(WindowTest, SupportFolderOfAnotherUserIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  ASSERT_TRUE(files::mkdirAll(guitest::supportDir(), 0755));
  ASSERT_EQ(::chown(guitest::supportDir().c_str(), 61234, 61234), 0);
  auto w = open();
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ошибка"); }));
  const std::string message = "support directory " + guitest::supportDir() +
                              " is owned by uid 61234, not uid 0; refusing to run the engine from it";
  EXPECT_EQ(w->logText(), "error: " + message);
  EXPECT_EQ(w->engine().LastError(), message);
  EXPECT_FALSE(files::exists(files::join(guitest::supportDir(), "bin")));
}

TEST_F(WindowTest, LogKeepsTheLastFortyThousandBytes) {
  auto w = open();
  std::string all;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " of the engine output";
    w->appendLog(line);
    if (!all.empty()) all += '\n';
    all += line;
  }
  ASSERT_GT(all.size(), gui::kLogCap);
  EXPECT_EQ(w->logText().size(), gui::kLogCap);
  EXPECT_EQ(w->logText(), all.substr(all.size() - gui::kLogCap));
  EXPECT_EQ(child<QPlainTextEdit>(*w, "log")->toPlainText().toStdString(), w->logText());

  // A cut through a two-byte character moves to the next whole character.
  w->appendLog(std::string(39998, 'a'));
  w->appendLog("жжж");
  // text: ...tail "\n" + 39998 a + "\n" + 6 bytes; the cap falls into the a's.
  EXPECT_EQ(w->logText().size(), gui::kLogCap);
  w->appendLog("щ");  // 3 more bytes: the cut now lands inside nothing multi-byte
  EXPECT_EQ(w->logText().size(), gui::kLogCap);
  std::string multibyte;
  for (int i = 0; i < 20001; ++i) multibyte += "ж";
  w->appendLog(multibyte);  // 40002 bytes alone: the cut lands on a character boundary
  EXPECT_EQ(w->logText().size(), gui::kLogCap);
  w->appendLog("xy");  // three more bytes: the cut falls after the first byte of a "ж"
  EXPECT_EQ(w->logText().size(), gui::kLogCap - 1);
  EXPECT_TRUE(str::startsWith(w->logText(), "ж"));
  EXPECT_EQ(child<QPlainTextEdit>(*w, "log")->toPlainText().toStdString(), w->logText());
}

TEST_F(WindowTest, BatchedEngineOutputEndsAsTheSameTail) {
  // Many lines at once from the engine arrive in batches; the result equals one append per line.
  auto w = open(R"SH(#!/bin/sh
i=0
while [ $i -lt 4000 ]; do echo "engine line $i with some padding text"; i=$((i+1)); done
)SH");
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return str::endsWith(w->logText(), "process exited"); }, 60s));
  std::string all;
  all = "starting " + files::join(guitest::supportDir(), "bin/zepra-tunlet") + " -data-dir " +
        files::join(guitest::supportDir(), "data");
  for (int i = 0; i < 4000; ++i) all += "\nengine line " + std::to_string(i) + " with some padding text";
  all += "\nprocess exited";
  EXPECT_EQ(w->logText(), all.substr(all.size() - gui::kLogCap));
  EXPECT_EQ(child<QPlainTextEdit>(*w, "log")->toPlainText().toStdString(), w->logText());
}

TEST_F(WindowTest, ClosingWhileConnectedStopsTheEngineFirst) {
  auto w = open();
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return w->engine().Status() == "Connected"; }));
  const std::string pid = str::trim(readFile(files::join(guitest::supportDir(), "session.pid")));
  child<QLineEdit>(*w, "key")->setText("  k-closing ");
  EXPECT_TRUE(w->close());
  EXPECT_TRUE(files::exists(scratch_ / "interrupted")) << "the engine got its interrupt before the window closed";
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
  EXPECT_EQ(w->engine().Status(), "Idle");
  EXPECT_EQ(pref("key").toString(), "k-closing") << "closing saves the fields";
}

TEST_F(WindowTest, WithoutACredentialStoreALegacyPasswordIsKept) {
  // No session bus here: the store cannot be asked, so the old plain-text value is used and kept.
  QSettings(QString(gui::kAppId)).setValue("password", "legacy-pw");
  auto w = open();
  EXPECT_EQ(child<QLineEdit>(*w, "password")->text(), "legacy-pw");
  EXPECT_EQ(pref("password").toString(), "legacy-pw");
}

}  // namespace

int main(int argc, char** argv) {
  guitest::isolateEnvironment(false);
  QApplication app(argc, argv);
  gui::applyDarkTheme(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
