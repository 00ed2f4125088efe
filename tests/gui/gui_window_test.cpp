// The window offscreen: texts of both languages, preferences, the log view, Connect, Disconnect and
// closing, with fake engines in place of the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include "autostart.h"
#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "guisupport.h"
#include "i18n.h"
#include "status.h"
#include "support/testing.h"
#include "tray.h"
#include "window.h"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::ScopedEnv;

// Default fake engine of the window tests. Log lines go to standard output, while state objects go
// to descriptor 3, so a test can tell which of the two a widget follows. The trap leaves a file in
// FAKE_DIR as proof that the engine got an interrupt. The closing loop sleeps in short steps
// because a shell runs its trap only once the foreground command has returned, so a long sleep
// would delay the stop.
const char* kConnectingEngine = R"SH(#!/bin/sh
trap 'touch "$FAKE_DIR/interrupted"; echo "[cli] shutting down"; exit 0' INT
state() { printf '%s\n' "$1" >&3; }
state '{"state":"connecting","phase":"signing in"}'
echo "[cli] logging in to https://panel.example …"
echo "[cli] authenticated as bob"
state '{"state":"connecting","phase":"waiting for relay"}'
echo "[freeturn] listen ready: 127.0.0.1:9000 (waiting for DTLS…)"
echo "[freeturn] DTLS ready — WireGuard can connect"
state '{"state":"connecting","phase":"bringing tunnel up"}'
echo "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
state '{"state":"connected","since":1766030400,"tunnel":"xturn0","rx":0,"tx":0}'
while :; do sleep 0.05; done
)SH";

// Like the real engine, every fake one answers -list-keys at once: with $FAKE_KEYS, else no keys.
std::string answeringListKeys(std::string script) {
  // A text without an interpreter line passes through unchanged. The start-failure tests rely on
  // this: their empty script has to reach the window as an empty image.
  if (!script.starts_with("#!")) return script;
  const size_t lineEnd = script.find('\n');
  // The answer goes right below the interpreter line, ahead of the script's own output and traps,
  // so a -list-keys call prints the keys and exits without leaving traces of a run. The spaces
  // around $* let the pattern match the flag as a whole word, even as the first or last argument.
  // With FAKE_KEYS unset, cat fails and the empty list is printed instead.
  script.insert(lineEnd == std::string::npos ? script.size() : lineEnd + 1,
                "case \" $* \" in *\" -list-keys \"*)\n"
                "  cat \"$FAKE_KEYS\" 2>/dev/null || echo '{\"keys\":[]}'; exit 0;;\n"
                "esac\n");
  return script;
}

// The literals here are UTF-8, Cyrillic among them, so they are decoded as such before being
// compared with widget texts.
QString u(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Starts each test with empty preferences, no support folder and a scratch directory of its own.
// Within one test these stay as they are, so opening a second window acts as a restart of the
// program.
class WindowTest : public ::testing::Test {
 protected:
  // The preferences and the support folder outlive a window, so they are emptied before a test
  // opens one. The default locale belongs to the whole process; setting it here undoes what an
  // earlier test may have chosen.
  void SetUp() override {
    QSettings(QString(gui::kAppId)).clear();
    (void)files::removeAll(guitest::supportDir());
    scratchEnv_.set("FAKE_DIR", scratch_.path());
    // A Russian system, unless a test says otherwise: a first start then speaks Russian.
    QLocale::setDefault(QLocale(QStringLiteral("ru_RU")));
  }

  // Hands the script to the window as its engine image and shows the window, because a child
  // widget counts as visible only when its window is. The caller owns the window; destroying it
  // and calling this again stands for a new start with the same preferences.
  std::unique_ptr<gui::Window> open(const std::string& engine = kConnectingEngine) {
    auto w = std::make_unique<gui::Window>(guitest::scriptImage(answeringListKeys(engine)));
    w->show();
    return w;
  }

  // Looks a widget up by type and object name, so renaming a widget in the window breaks the tests
  // that use it. ASSERT cannot be used in a function that returns a value, hence the EXPECT, which
  // at least puts the missing name in the output.
  template <class T>
  static T* child(gui::Window& w, const char* name) {
    T* found = w.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static QString text(gui::Window& w, const char* label) { return child<QLabel>(w, label)->text(); }
  // Goes through the form layout, since the caption of a row has no object name to search for. The
  // result is empty when the row has no QLabel as its caption.
  static QString formLabel(gui::Window& w, const char* field) {
    auto* form = w.findChild<QFormLayout*>();
    auto* label = qobject_cast<QLabel*>(form->labelForField(child<QWidget>(w, field)));
    return label ? label->text() : QString();
  }

  // Opens the preferences anew for each read. QSettings objects for the same file share their data
  // within a process, so a value the window has just set is seen at once, without waiting for it
  // to reach the disk.
  static QVariant pref(const char* key) { return QSettings(QString(gui::kAppId)).value(key); }
  // Lets a fake engine go on past its next "wait_for_go".
  void go() { testing_support::writeFile(scratch_ / "go", ""); }

  // Declared before scratchEnv_ and so destroyed after it: the directory is still there for as
  // long as the object that points FAKE_DIR at it.
  files::TempDir scratch_{"zepra-window-test"};
  ScopedEnv scratchEnv_;
};

// The expected texts of an idle window in one language. kRussian and kEnglish fill it by position,
// so a field added in the middle needs its text at the same place in both; otherwise the later
// texts shift silently, as the fields share one type.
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
  const char* keyList;
};

const Texts kRussian{"Zepra Tunlet",
                     "Логин",
                     "Пароль",
                     "Ключ",
                     "API",
                     "Подключить",
                     "Отключить",
                     "Статус",
                     "Лог (DTLS established = туннель готов)",
                     "Язык",
                     "Кэш-туннель (только из кэша, без логина)",
                     "Ожидание",
                     "Русский",
                     "English",
                     "Ключи аккаунта"};
const Texts kEnglish{"Zepra Tunlet",
                     "Login",
                     "Password",
                     "Key",
                     "API",
                     "Connect",
                     "Disconnect",
                     "Status",
                     "Log (DTLS established = tunnel path ready)",
                     "Language",
                     "Cache tunnel (reconnect from cache only)",
                     "Idle",
                     "Russian",
                     "English",
                     "Account keys"};

// Compares the whole window with one language's texts. The status is compared with the idle word,
// so call it only while no engine runs and no failure is shown. A failed ASSERT in here leaves
// this helper but not the calling test.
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
  // The key picker's row is there from the start, hidden until there are keys to pick.
  ASSERT_EQ(form->rowCount(), 5);
  EXPECT_FALSE(form->isRowVisible(3));
  // The two arrays run in step with the form's rows, and the key picker stands at index 3, the row
  // just checked as hidden. A row inserted in the form needs an entry in both arrays, a new count
  // and perhaps a new hidden index.
  const char* fields[] = {"login", "password", "key", "keyPicker", "api"};
  const char* labels[] = {t.login, t.password, t.key, t.keyList, t.api};
  for (int row = 0; row < 5; ++row) {
    auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), u(labels[row]));
    EXPECT_EQ(form->itemAt(row, QFormLayout::FieldRole)->widget(), w.findChild<QWidget*>(fields[row]));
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
  // The language taken from the system is stored at the first start without any click, so from
  // then on it counts as chosen.
  EXPECT_EQ(pref("lang").toString(), "ru");
}

// A first start speaks the system's language when the window has it, else English; a language
// chosen before stays whatever the system speaks.
TEST_F(WindowTest, FirstStartSpeaksTheSystemsLanguageAndAChoiceIsKept) {
  struct Case {
    const char* system;
    const char* stored;  // null: a first start
    const char* shown;
  };
  // The first four rows have nothing stored: just ru_RU gives Russian, and uk_UA falls back to
  // English like de_DE. In the last two the stored language wins over a system that speaks the
  // other one.
  const Case cases[] = {
      {"ru_RU", nullptr, "ru"}, {"en_GB", nullptr, "en"}, {"de_DE", nullptr, "en"},
      {"uk_UA", nullptr, "en"}, {"en_US", "ru", "ru"},    {"ru_RU", "en", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + (c.stored ? c.stored : "-"));
    // SetUp runs once per test, not per round. Without this, the language stored by the previous
    // window would be read as a choice and the first-start rows would test nothing.
    QSettings(QString(gui::kAppId)).clear();
    if (c.stored != nullptr) QSettings(QString(gui::kAppId)).setValue("lang", c.stored);
    // Must come before the window is opened, which settles its language as it starts.
    QLocale::setDefault(QLocale(QString::fromLatin1(c.system)));
    auto w = open();
    EXPECT_EQ(w->language(), c.shown);
    expectTexts(*w, std::string(c.shown) == "ru" ? kRussian : kEnglish);
  }
}

// The pixels of the icon at `size` that carry the state's colour: the sign, whatever its shape.
std::vector<bool> signPixels(tray::State state, int size) {
  const QImage image = tray::icon(state).pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
  const QColor want = tray::colourOf(state);
  std::vector<bool> mask;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // A pixel counts when it is nearly opaque and its three channel differences add up to less
      // than 60. One that is off by 19 in each channel gives 57 and counts; 20 in each gives 60
      // and does not. Faint pixels at smoothed edges drop out this way.
      mask.push_back(c.alpha() > 200 && std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                                                std::abs(c.blue() - want.blue()) <
                                            60);
    }
  }
  return mask;
}

// Two states never share a sign: at the tray's sizes, at most half of what the two signs cover
// together is covered by both, so the shape tells the state without its colour (a dot that only
// changes colour would share all of it).
TEST(TrayIcon, EachStateHasASignOfItsOwnShape) {
  const tray::State states[] = {tray::State::Off, tray::State::Busy, tray::State::On, tray::State::Failed};
  for (int size : {22, 32}) {
    for (auto a : states) {
      for (auto b : states) {
        // Keeps one of the two orders of a pair and skips a state paired with itself: four states
        // give six pairs, checked at both sizes.
        if (a >= b) continue;
        SCOPED_TRACE(std::to_string(size) + ": " + std::to_string(int(a)) + " vs " + std::to_string(int(b)));
        const auto ma = signPixels(a, size), mb = signPixels(b, size);
        size_t both = 0, inA = 0, inB = 0;
        for (size_t i = 0; i < ma.size(); ++i) {
          both += ma[i] && mb[i];
          inA += ma[i];
          inB += mb[i];
        }
        // Guards the comparison below: two empty masks would share nothing and pass it without a
        // sign having been drawn.
        ASSERT_GT(inA, 10u);
        ASSERT_GT(inB, 10u);
        // The right side is the area covered by either sign. With 40 and 50 pixels and 30 shared,
        // that area is 60 and 60 <= 60 passes; with 31 shared it is 59 and 62 fails.
        EXPECT_LE(both * 2, inA + inB - both);
      }
    }
  }
}

// Statuses at given times (ms from the start), and the notices due as time passes.
TEST(TrayNotices, OnlyAStateThatLastsTwoSecondsIsTold) {
  using tray::Notice;
  struct Step {
    int at;
    const char* status;  // null: only look at the time
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<int, Notice>> told;  // when, what
  };
  // The steps keep bare pointers into these strings, so the strings must be declared before the
  // cases and live as long as they do.
  const std::string idle(status::Idle), starting(status::Starting), connected(status::Connected),
      reconnecting(status::Reconnecting), stopping(status::Stopping), error(status::Error);
  // A state is told 2000 ms after it began, if it still holds: connected at 300 is told at 2300.
  // In the blip, reconnecting lasts from 5000 to 5200 and is never told, nor is the return to
  // connected, which the user already knows. Idle after stopping is silent because the user asked
  // for it, whereas idle straight after connected is told as a disconnection.
  const std::vector<Case> cases = {
      {"connect, then up for good",
       {{0, starting.c_str()}, {300, connected.c_str()}, {2299, nullptr}, {2300, nullptr}},
       {{2300, Notice::Connected}}},
      {"a relay blip of 0.2 s",
       {{0, starting.c_str()},
        {100, connected.c_str()},
        {5000, reconnecting.c_str()},
        {5200, connected.c_str()},
        {9000, nullptr}},
       {{2100, Notice::Connected}}},
      {"a reconnection that lasts",
       {{0, connected.c_str()},
        {2000, nullptr},
        {3000, reconnecting.c_str()},
        {6000, connected.c_str()},
        {9000, nullptr}},
       {{2000, Notice::Connected}, {5000, Notice::Reconnecting}, {8000, Notice::Connected}}},
      {"a failure", {{0, starting.c_str()}, {500, error.c_str()}, {2500, nullptr}}, {{2500, Notice::Failed}}},
      {"the user disconnects",
       {{0, connected.c_str()},
        {2000, nullptr},
        {3000, stopping.c_str()},
        {3100, idle.c_str()},
        {9000, nullptr}},
       {{2000, Notice::Connected}}},
      {"the tunnel drops by itself",
       {{0, connected.c_str()}, {2000, nullptr}, {3000, idle.c_str()}, {5000, nullptr}},
       {{2000, Notice::Connected}, {5000, Notice::Disconnected}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time is simulated, so ten seconds pass without sleeping. It starts an hour past the clock's
    // epoch, so no moment of the run equals a default-constructed time point.
    const auto t0 = tray::NoticeGate::Clock::time_point{} + std::chrono::hours(1);
    tray::NoticeGate gate;
    // Gives the gate its idle starting point before the first step, which may fall on the same
    // moment and then replaces it.
    gate.report(status::Idle, t0);
    std::vector<std::pair<int, Notice>> told;
    // Looked at every millisecond, when a notice may be due, as the window's timer does.
    int step = 0;
    for (int ms = 0; ms <= 10000; ms += 1) {
      const auto now = t0 + std::chrono::milliseconds(ms);
      // A loop rather than a single test, so several steps at one millisecond are applied in their
      // order. Steps must be sorted by time and lie within 0 to 10000: one that is out of order is
      // never reached and holds back those behind it.
      while (step < static_cast<int>(c.steps.size()) && c.steps[step].at == ms) {
        if (c.steps[step].status != nullptr) gate.report(c.steps[step].status, now);
        ++step;
      }
      // The gate is asked for a notice only when its own nextCheck says so. A nextCheck that is
      // missing or too late therefore shows up as a wrong time or a lost notice, just as it would
      // with a timer set from it.
      if (auto next = gate.nextCheck(); next && *next <= now) {
        if (auto notice = gate.due(now)) told.emplace_back(ms, *notice);
      }
    }
    EXPECT_EQ(told, c.told);
  }
}

// The part before "-", "_" or "@" must be exactly "ru" in either case. "rue" starts with the same
// letters but is another tag, so it gives English, as do the empty tag and "C".
TEST(I18n, SystemLanguageTags) {
  for (const auto& [tag, lang] : std::vector<std::pair<std::string, std::string>>{{"ru-RU", "ru"},
                                                                                  {"ru", "ru"},
                                                                                  {"RU_ru.UTF-8", "ru"},
                                                                                  {"ru@latin", "ru"},
                                                                                  {"en-US", "en"},
                                                                                  {"rue", "en"},
                                                                                  {"uk-UA", "en"},
                                                                                  {"", "en"},
                                                                                  {"C", "en"}}) {
    EXPECT_EQ(i18n::fromSystem(tag), lang) << tag;
  }
}

// Stored values are cleaned up when read: the language is accepted by code or by name, in any case
// and with blanks around it, and an unknown one such as "de" becomes English. The API address
// loses its outer blanks. Rounds need no clearing, as each one sets the same five keys again.
TEST_F(WindowTest, StoredPreferencesFillTheFields) {
  const std::pair<const char*, std::string> langs[] = {
      {" РУССКИЙ ", "ru"}, {"Russian", "ru"}, {"rus", "ru"}, {"de", "en"}, {"EN", "en"}};
  for (const auto& [stored, want] : langs) {
    SCOPED_TRACE(stored);
    {
      // The inner block ends this object's life before the window opens, so the window starts from
      // finished preferences.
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
    // The stored value has been replaced by the plain code: " РУССКИЙ " is now "ru".
    EXPECT_EQ(pref("lang").toString().toStdString(), want);
  }
}

// Uses click(), which sends the signals of a real click, so the window's own handler does the
// switching. The choice is stored straight away, without Connect or closing.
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

// Follows one whole run from Connect to the return to idle: which controls are locked and when,
// and how the status and the log move with the engine.
TEST_F(WindowTest, StatusFollowsTheEngineInTheChosenLanguage) {
  auto w = open();
  child<QLineEdit>(*w, "login")->setText("bob");
  child<QPushButton>(*w, "connect")->click();
  // No events are handled between the click and these checks, so the buttons and fields must be
  // switched within the click itself. If that waited for the engine's first state, a second click
  // could slip in between.
  EXPECT_FALSE(child<QPushButton>(*w, "connect")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(*w, "disconnect")->isEnabled());
  for (const char* name : {"login", "password", "key", "api", "cacheTunnel", "langRU", "langEN"}) {
    EXPECT_FALSE(child<QWidget>(*w, name)->isEnabled()) << name;
  }
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Подключено"); }));
  // Needs a wait of its own. The engine prints this line before it publishes the connected state,
  // but the two travel over different descriptors and may arrive in either order.
  ASSERT_TRUE(guitest::waitUntil([&] { return str::contains(w->logText(), "connected via xturn0"); }));
  EXPECT_TRUE(str::startsWith(w->logText(), "starting "));
  // The engine's status is a fixed English word whatever the window shows; other code can compare
  // it without regard to the language.
  EXPECT_EQ(w->engine().Status(), "Connected");

  child<QPushButton>(*w, "disconnect")->click();
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled()) << "disables itself at once";
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ожидание"); }));
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled());
  for (const char* name : {"login", "password", "key", "api", "cacheTunnel", "langRU", "langEN"}) {
    EXPECT_TRUE(child<QWidget>(*w, name)->isEnabled()) << name;
  }
  // Written by the trap in the fake engine, so Disconnect ended it with an interrupt and gave it
  // the chance to shut down by itself.
  EXPECT_TRUE(files::exists(scratch_ / "interrupted"));
  ASSERT_TRUE(guitest::waitUntil([&] { return str::endsWith(w->logText(), "process exited"); }));
}

// Connect stores the fields without their outer blanks and starts the log afresh. The engine here
// prints one line and exits, so the run ends without Disconnect.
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
  EXPECT_FALSE(QSettings(QString(gui::kAppId)).contains("password"))
      << "the password stays out of the preferences";
  // Searches the file as a whole, so a password stored under some other key would be found as well
  // as one under "password".
  const std::string prefsFile = QSettings(QString(gui::kAppId)).fileName().toStdString();
  EXPECT_FALSE(str::contains(readFile(prefsFile), "secret-typed"));

  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  // The button coming back does not show that the log is complete, so the closing line is awaited
  // before the log is examined.
  guitest::waitUntil([&] { return str::endsWith(w->logText(), "process exited"); });
  EXPECT_FALSE(str::contains(w->logText(), "previous run"));
  EXPECT_TRUE(str::contains(w->logText(), "fresh run"));
  EXPECT_EQ(child<QPlainTextEdit>(*w, "log")->toPlainText().toStdString(), w->logText());
}

TEST_F(WindowTest, CacheTunnelIsStoredAtOnce) {
  auto w = open();
  child<QCheckBox>(*w, "cacheTunnel")->click();
  // Stored by the click alone; no run and no closing of the window is involved.
  EXPECT_EQ(pref("cache_tunnel").toBool(), true);
  child<QCheckBox>(*w, "cacheTunnel")->click();
  EXPECT_EQ(pref("cache_tunnel").toBool(), false);
}

// The two protection choices: kept in the preferences, handed to the engine as its flags; the word
// beside the status follows the engine's lines, in the window's language, and goes with the run.
TEST_F(WindowTest, ProtectionChoicesReachTheEngineAndItsWordFollowsTheLog) {
  // Writes its arguments one per line, so a flag can be looked for together with its line end. It
  // publishes no state at all: the word beside the status has to come from the leak protection
  // line in the log.
  const char* engine = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_DIR/argv"
trap 'echo "[cli] leak protection removed"; exit 0' INT
echo "[cli] connected via xturn0 (wg-quick) — Ctrl+C to disconnect"
echo "[cli] leak protection: IPv6 is blocked while connected, except link-local; strict mode"
while :; do sleep 0.05; done
)SH";
  {
    // This window exists only to make the choices. It is destroyed at the end of the block, so the
    // next one can learn of them from the preferences alone.
    auto w = open(engine);
    EXPECT_FALSE(child<QCheckBox>(*w, "keepIPv6")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(*w, "strict")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(*w, "lanDNS")->isChecked());
    child<QCheckBox>(*w, "strict")->click();
    child<QCheckBox>(*w, "lanDNS")->click();
    EXPECT_EQ(pref("strict").toBool(), true);
    EXPECT_EQ(pref("lan_dns").toBool(), true);
    EXPECT_EQ(pref("keep_ipv6").toBool(), false);
  }
  auto w = open(engine);
  EXPECT_TRUE(child<QCheckBox>(*w, "strict")->isChecked()) << "the choice survives a restart";
  EXPECT_TRUE(child<QLabel>(*w, "protected")->isHidden());
  child<QLineEdit>(*w, "login")->setText("bob");
  child<QPushButton>(*w, "connect")->click();
  EXPECT_FALSE(child<QCheckBox>(*w, "strict")->isEnabled()) << "fixed while the engine runs";
  // Also makes reading argv below sound: the script writes that file before it prints a line, so
  // once the word is visible the file is complete.
  ASSERT_TRUE(guitest::waitUntil([&] { return !child<QLabel>(*w, "protected")->isHidden(); }));
  EXPECT_EQ(text(*w, "protected"), u("Защищено"));
  w->applyLanguage("en");  // the language buttons are locked while connected
  EXPECT_EQ(text(*w, "protected"), u("Protected"));
  const std::string argv = readFile(scratch_ / "argv");
  EXPECT_TRUE(str::contains(argv, "-strict\n")) << argv;
  EXPECT_TRUE(str::contains(argv, "-lan-dns\n")) << argv;
  EXPECT_FALSE(child<QCheckBox>(*w, "lanDNS")->isEnabled()) << "fixed while the engine runs";
  EXPECT_FALSE(str::contains(argv, "-keep-ipv6")) << argv;

  child<QPushButton>(*w, "disconnect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QLabel>(*w, "protected")->isHidden(); }));
}

TEST_F(WindowTest, StartFailureIsShownAndTheWindowReturnsToIdle) {
  // The empty script is passed on as an empty image, so there is nothing to run and the start
  // itself fails.
  auto w = open("");
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ошибка"); }));
  // Compares the whole log, so no "starting" line may precede the error: the image is checked
  // before the start is announced. LastError holds the same text without the "error: " in front.
  EXPECT_EQ(w->logText(), "error: embedded CLI binary is empty — rebuild with build.sh");
  EXPECT_EQ(w->engine().Status(), "Error");
  EXPECT_EQ(w->engine().LastError(), "embedded CLI binary is empty — rebuild with build.sh");
  EXPECT_FALSE(child<QPushButton>(*w, "disconnect")->isEnabled());
}

TEST_F(WindowTest, SupportFolderOfAnotherUserIsRefusedByName) {
  // Only root may give a folder away. The expected message relies on this too: it names uid 0 as
  // the user the folder should belong to.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  ASSERT_TRUE(files::mkdirAll(guitest::supportDir(), 0755));
  // SetUp removed the support folder, so it is created here and handed over before the window
  // exists. The window then finds it already owned by someone else.
  ASSERT_EQ(::chown(guitest::supportDir().c_str(), 61234, 61234), 0);
  auto w = open();
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ошибка"); }));
  const std::string message = "support directory " + guitest::supportDir() +
                              " is owned by uid 61234, not uid 0; refusing to run the engine from it";
  EXPECT_EQ(w->logText(), "error: " + message);
  EXPECT_EQ(w->engine().LastError(), message);
  // The refusal comes before anything is unpacked: no bin folder has been created in the foreign
  // directory.
  EXPECT_FALSE(files::exists(files::join(guitest::supportDir(), "bin")));
}

TEST_F(WindowTest, LogKeepsTheLastFortyThousandBytes) {
  auto w = open();
  std::string all;
  // The 3000 lines and the newlines between them come to 91,889 bytes, more than twice the forty
  // thousand in the test's name, so the cut falls well inside them.
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " of the engine output";
    w->appendLog(line);
    if (!all.empty()) all += '\n';
    all += line;
  }
  ASSERT_GT(all.size(), gui::kLogCap);
  EXPECT_EQ(w->logText().size(), gui::kLogCap);
  // The cut counts bytes and may start in the middle of a line. These lines are plain ASCII, so
  // the size is exactly the cap; the steps below cover longer characters.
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
  // Keeping 40000 of these 40002 bytes drops exactly one two-byte character, along with everything
  // logged before it.
  for (int i = 0; i < 20001; ++i) multibyte += "ж";
  w->appendLog(multibyte);  // 40002 bytes alone: the cut lands on a character boundary
  EXPECT_EQ(w->logText().size(), gui::kLogCap);
  w->appendLog("xy");  // three more bytes: the cut falls after the first byte of a "ж"
  // The log held 20000 two-byte characters; a newline and "xy" make it 40003 bytes. Cutting three
  // bytes would split the second character, so four go and 39999 remain. A bare half character at
  // the start would not be valid UTF-8 and could not match the view's text.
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
  // The line "process exited" comes last, so by then every batch has been added. The longer limit
  // leaves room for 4000 lines on a slow machine.
  ASSERT_TRUE(guitest::waitUntil([&] { return str::endsWith(w->logText(), "process exited"); }, 60s));
  std::string all;
  // Rebuilds the log as it would be without a cap. The engine lines alone exceed 144,000 bytes, so
  // this first line lies far above the cut, and the comparison covers the tail of the engine's
  // lines and the closing one.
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
  // Read while the engine still runs, since the process must be known before closing ends it.
  const std::string pid = str::trim(readFile(files::join(guitest::supportDir(), "session.pid")));
  child<QLineEdit>(*w, "key")->setText("  k-closing ");
  // From here on nothing is waited for: when close() returns, the engine must have been
  // interrupted, have ended and be reflected in the status, and the fields must be saved.
  EXPECT_TRUE(w->close());
  EXPECT_TRUE(files::exists(scratch_ / "interrupted"))
      << "the engine got its interrupt before the window closed";
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that has not
  // been waited for would still answer, so this also shows that the engine was reaped.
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

// A fake engine that prints its lines with the log's date-time prefix, publishes each step that is a
// JSON object as a state, and waits at each "hold" until the test lets it go on.
std::string engineSaying(std::initializer_list<const char*> steps) {
  // A hold removes the "go" file once it has seen it, so one go() releases exactly one hold. Steps
  // are placed in single quotes below and therefore must not contain one.
  std::string script =
      "#!/bin/sh\nsay() { echo \"2024/05/01 10:00:00 $1\"; }\n"
      "state() { printf '%s\\n' \"$1\" >&3; }\n"
      "hold() { while [ ! -e \"$FAKE_DIR/go\" ]; do sleep 0.02; done; rm -f \"$FAKE_DIR/go\"; }\n"
      "trap 'exit 0' INT\n";
  for (const char* step : steps) {
    // Sorts the steps by how they begin: "hold" itself, a "{" for a state, "exit " for a shell
    // command taken as it is. Whatever is left is printed as a log line.
    if (std::string_view(step) == "hold") {
      script += "hold\n";
    } else if (std::string_view(step).starts_with("{")) {
      script += "state '" + std::string(step) + "'\n";
    } else if (std::string_view(step).starts_with("exit ")) {
      script += std::string(step) + "\n";
    } else {
      script += "say '" + std::string(step) + "'\n";
    }
  }
  // Keeps the engine alive after its last step until it is interrupted; otherwise the run would
  // end and the last state would be replaced.
  return script + "while :; do sleep 0.05; done\n";
}

// The card above the log: the word, the line under it and a connection's details, for each state
// in the window's language, from the states alone (the log's lines between them say otherwise).
TEST_F(WindowTest, TheCardShowsEachStateInTheWindowsLanguage) {
  struct Step {
    const char* word;
    const char* line;                  // the line under the word; "" when hidden
    std::vector<const char*> details;  // parts of the details line; none when hidden
  };
  struct Lang {
    const char* code;
    std::vector<Step> steps;
  };
  // The details follow from the connected state further down: rx 5120 is 5.0 KiB and tx 4096 is
  // 4.0 KiB, with a decimal comma in Russian. The time after "connected since" depends on the time
  // zone, so just the words before it are compared.
  const Lang langs[] = {
      {"en",
       {{"Authenticating…", "Signing in to the panel", {}},
        {"Starting free-turn…", "Downloading the relay client", {}},
        {"Connected",
         "",
         {"connected since ", "call link 1 of 3, udp", "handshake 4 s ago", "↓ 5.0 KiB ↑ 4.0 KiB"}},
        {"Reconnecting…", "the relay client stopped — attempt 2", {}},
        {"Waiting for network", "no network", {}}}},
      {"ru",
       {{"Авторизация…", "Вход в панель", {}},
        {"Запуск free-turn…", "Загрузка клиента ретранслятора", {}},
        {"Подключено",
         "",
         {"подключено с ", "ссылка звонка 1 из 3, udp", "рукопожатие 4 с назад", "↓ 5,0 КиБ ↑ 4,0 КиБ"}},
        {"Переподключение…", "клиент ретранслятора остановился — попытка 2", {}},
        {"Ожидание сети", "нет сети", {}}}},
  };
  for (const auto& lang : langs) {
    SCOPED_TRACE(lang.code);
    // A "go" the last run had no time to take would let this one skip its first hold.
    (void)files::removeIfExists(scratch_ / "go");
    QSettings(QString(gui::kAppId)).setValue("lang", lang.code);
    // Each of the five states is followed by a hold, matching the five steps above. The engine
    // thus rests in a state until the card has been examined and go() is called; a state added
    // here needs a step in both languages.
    auto w = open(engineSaying(
        {R"({"state":"connecting","phase":"signing in"})", "[cli] connected via evil", "hold",
         R"({"state":"connecting","phase":"downloading relay client"})",
         "[freeturn] downloading client-linux-amd64: 10% (0.7 MB of 7.4 MB, 0.7 MB/s)", "hold",
         R"({"state":"connected","since":1766030400,"tunnel":"xturn0","relay":{"link":1,"links":3,"transport":"udp"},"handshakeAge":4,"rx":5120,"tx":4096})",
         "[cli] error: only a line", "hold",
         R"({"state":"reconnecting","reason":"relay exited","attempt":2})", "hold",
         R"({"state":"waiting for network","reason":"no network"})", "hold"}));
    child<QPushButton>(*w, "connect")->click();
    for (const auto& step : lang.steps) {
      SCOPED_TRACE(step.word);
      ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u(step.word); }))
          << text(*w, "statusValue").toStdString();
      EXPECT_EQ(text(*w, "statusDetail"), u(step.line));
      // An empty line has to be hidden, not merely blank, so that it takes no room in the card.
      EXPECT_EQ(child<QLabel>(*w, "statusDetail")->isVisible(), *step.line != '\0');
      auto* more = child<QLabel>(*w, "statusMore");
      EXPECT_EQ(more->isVisible(), !step.details.empty());
      for (const char* part : step.details)
        EXPECT_TRUE(more->text().contains(u(part))) << more->text().toStdString();
      go();
    }
    // The log folds away and comes back with one click.
    auto* log = child<QPlainTextEdit>(*w, "log");
    auto* toggle = child<QToolButton>(*w, "showLog");
    EXPECT_TRUE(log->isVisible());
    toggle->click();
    EXPECT_FALSE(log->isVisible());
    toggle->click();
    EXPECT_TRUE(log->isVisible());
    // Closing stops the engine before the next round starts another one from the same support
    // folder.
    w->close();
  }
}

// One failing run and the reason expected under the error word. The cause in the failed state
// picks a translated sentence; for the cause "other" the error text itself is shown, the same in
// both languages.
struct FailureCase {
  const char* name;
  std::vector<const char*> output;  // the fake engine's lines before it exits with status 1
  const char* ru;
  const char* en;
};

TEST_F(WindowTest, EveryFailureShowsItsReasonInTheWindowsLanguage) {
  const FailureCase cases[] = {
      {"wrong password",
       {"[cli] logging in to https://panel.example …", "[cli] error: auth: HTTP 401",
        R"({"state":"failed","cause":"wrong credentials","error":"auth: HTTP 401"})"},
       "Неверный логин или пароль.",
       "Wrong login or password."},
      {"panel unreachable",
       {"[cli] error: auth: POST https://panel.invalid/api/client/login: Could not resolve hostname",
        R"({"state":"failed","cause":"panel unreachable","error":"auth: POST https://panel.invalid/api/client/login: Could not resolve hostname"})"},
       "Панель недоступна: проверьте сеть и адрес API.",
       "The panel cannot be reached: check the network and the API address."},
      {"no such key",
       {R"({"state":"failed","cause":"key not found","error":"key \"wg-turn:nope\" not found among WireGuard-Turn keys"})"},
       "Ключа с таким именем нет: проверьте поле «Ключ».",
       "There is no key of that name: check the Key field."},
      {"needs root",
       {"wg-quick must be run as root",
        R"({"state":"failed","cause":"not permitted","error":"system wireguard: wg-quick up: exit status 1"})"},
       "Нет прав: для подключения нужны права администратора.",
       "Not permitted: connecting needs administrator rights."},
      {"tunnel failed",
       {R"({"state":"failed","cause":"tunnel failed","error":"system wireguard: wg-quick up: exit status 1"})"},
       "Не удалось поднять туннель.",
       "The tunnel could not be brought up."},
      {"anything else",
       {R"J({"state":"failed","cause":"other","error":"another engine is running (pid 4242)"})J"},
       "another engine is running (pid 4242)",
       "another engine is running (pid 4242)"},
      // A fatal line in the log is only shown: what the panel knows then is the exit status.
      {"engine died", {"[cli] error: auth: invalid login or password"}, "exit status 1", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ended by switching to English, and that choice was stored, so Russian is
    // set again for each case.
    QSettings(QString(gui::kAppId)).setValue("lang", "ru");
    std::string script = "#!/bin/sh\n";
    for (const char* line : c.output) {
      // Output that begins with "{" goes to descriptor 3 as a state, the rest to standard output
      // with a date in front, like a real log line. Both are wrapped in single quotes, which the
      // texts must therefore avoid.
      script += *line == '{' ? "printf '%s\\n' '" + std::string(line) + "' >&3\n"
                             : "echo '2024/05/01 10:00:00 " + std::string(line) + "'\n";
    }
    script += "exit 1\n";
    auto w = open(script);
    child<QPushButton>(*w, "connect")->click();
    ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
    ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == u("Ошибка"); }));
    EXPECT_EQ(text(*w, "statusDetail"), u(c.ru));
    // The language can change after a failure; the reason follows it.
    child<QRadioButton>(*w, "langEN")->click();
    EXPECT_EQ(text(*w, "statusValue"), "Error");
    EXPECT_EQ(text(*w, "statusDetail"), u(c.en));
  }
}

TEST_F(WindowTest, AStartFailureShowsItsOwnText) {
  auto w = open("");
  child<QRadioButton>(*w, "langEN")->click();
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return text(*w, "statusValue") == "Error"; }));
  // A failure before the engine runs has no cause to translate, so its message stands in the card
  // as it is.
  EXPECT_EQ(text(*w, "statusDetail"), "embedded CLI binary is empty — rebuild with build.sh");
}

TEST_F(WindowTest, EnterInAnyFieldConnects) {
  for (const char* field : {"login", "password", "key", "api"}) {
    SCOPED_TRACE(field);
    auto w = open();
    // Return on the main keys starts the run, and the second press below uses Enter on the keypad,
    // which Qt reports as a different key.
    QTest::keyClick(child<QLineEdit>(*w, field), Qt::Key_Return);
    EXPECT_FALSE(child<QPushButton>(*w, "connect")->isEnabled());
    ASSERT_TRUE(guitest::waitUntil([&] { return w->engine().Status() == "Connected"; }));
    // Enter while running starts nothing more.
    QTest::keyClick(child<QLineEdit>(*w, field), Qt::Key_Enter);
    EXPECT_FALSE(str::contains(w->logText(), "already running"));
    // Ends the engine before the next field's window starts its own; the idle status is checked
    // with no further wait.
    w->close();
    EXPECT_EQ(w->engine().Status(), "Idle");
  }
}

TEST_F(WindowTest, TheLogFollowsNewLinesOnlyWhileItShowsTheEnd) {
  auto w = open();
  auto* log = child<QPlainTextEdit>(*w, "log");
  QScrollBar* bar = log->verticalScrollBar();
  // The log line found just inside the upper left corner of the view. A block is a whole log line
  // even when it wraps over several rows, so the text does not depend on the width.
  auto topLine = [&] { return log->cursorForPosition(QPoint(4, 4)).block().text(); };
  for (int i = 0; i < 200; ++i) w->appendLog("first " + std::to_string(i));
  EXPECT_EQ(bar->value(), bar->maximum()) << "at the end: follows";
  // The log must be long enough to scroll, or position 10 below would not be away from the end and
  // the test would prove nothing.
  ASSERT_GT(bar->maximum(), 20);

  bar->setValue(10);  // the user reads further up
  const QString reading = topLine();
  for (int i = 0; i < 50; ++i) w->appendLog("more " + std::to_string(i));
  EXPECT_EQ(bar->value(), 10);
  EXPECT_EQ(topLine(), reading);

  // The cap cuts the oldest lines away above the reader: the same lines stay in view.
  bar->setValue(bar->maximum() / 2);
  const QString middle = topLine();
  // These lines exceed 86,000 bytes, more than twice the capacity of the log, so the lines being
  // read are cut away while the user looks at them.
  for (int i = 0; i < 2000; ++i)
    w->appendLog("filler line number " + std::to_string(i) + " of the engine output");
  EXPECT_LT(bar->value(), bar->maximum());
  // The newline keeps a shorter line from matching the start of a longer one, such as "first 12"
  // in "first 120". If the line is still in the log it must still be the top one; if it has been
  // cut, the view has nothing to hold on to and rests at the top.
  if (str::contains(w->logText(), middle.toStdString() + "\n")) {
    EXPECT_EQ(topLine(), middle);
  } else {
    EXPECT_EQ(bar->value(), 0) << "what was read is gone: the view stays at the top";
  }

  bar->setValue(bar->maximum());  // back at the end: follows again
  w->appendLog("newest");
  EXPECT_EQ(bar->value(), bar->maximum());
  // A point just above the lower edge of the view, so the newest line has to be really in sight
  // and not only within the scroll range.
  EXPECT_EQ(log->cursorForPosition(QPoint(4, log->viewport()->height() - 4)).block().text(), "newest");
}

// A burst of engine output, long lines that wrap among them, while the window is shown, hidden (in
// the tray) or resized: a view left at its end is at the end of the newest line afterwards.
TEST_F(WindowTest, TheLogAtItsEndFollowsABurstOfLines) {
  const char* engine = R"SH(#!/bin/sh
i=0
while [ $i -lt 400 ]; do
  echo "[freeturn] burst line $i of the relay client, long enough to wrap in a narrow log view: aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk"
  echo "[cli] short $i"
  i=$((i+1))
done
echo "[cli] the newest line"
while :; do sleep 0.05; done
)SH";
  for (const char* how : {"shown", "hidden", "resized"}) {
    SCOPED_TRACE(how);
    auto w = open(engine);
    auto* log = child<QPlainTextEdit>(*w, "log");
    QScrollBar* bar = log->verticalScrollBar();
    // Hidden before the run starts, so the whole burst arrives while the log is not on screen.
    if (std::string(how) == "hidden") w->hide();
    child<QPushButton>(*w, "connect")->click();
    if (std::string(how) == "resized") {
      // Changes the width while lines are still coming in. Long lines then wrap differently, and
      // the end of the scroll range moves without any text being added.
      for (int width : {700, 400, 900, 520}) {
        w->resize(width, 500);
        QTest::qWait(30);
      }
    }
    ASSERT_TRUE(guitest::waitUntil([&] { return str::endsWith(w->logText(), "[cli] the newest line"); }));
    if (std::string(how) == "hidden") w->show();
    // One more change of width after the last line: no further append follows that could bring the
    // view back to its end, so the resize must do it.
    if (std::string(how) == "resized") w->resize(450, 500);
    // Lets the pending layout and scroll events run before the position is read.
    QTest::qWait(100);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(log->cursorForPosition(QPoint(4, log->viewport()->height() - 4)).block().text(),
              "[cli] the newest line");
    child<QPushButton>(*w, "disconnect")->click();
    ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
  }
}

TEST_F(WindowTest, SaveLogWritesWhatTheViewShowsWithoutPrivateDetailsUnlessAsked) {
  auto w = open();
  // The window learns from these fields which words are private: the name and the key can be
  // recognised in free text because they were typed here.
  child<QLineEdit>(*w, "login")->setText("zoe");
  child<QLineEdit>(*w, "key")->setText("wg-turn:flat");
  w->appendLog("[cli] logging in to https://panel.example …");
  // Holds one private value of each kind: login, key and local address. The saved copy has a
  // numbered placeholder for each, so a reader can still tell them apart.
  w->appendLog("[cli] panel zoe chose wg-turn:flat via 192.168.7.1");
  // The word "login" in this message is no private value and has to survive, since it tells what
  // went wrong.
  w->appendLog("[cli] error: auth: invalid login or password");
  const std::string path = scratch_ / "saved.log";
  auto* includePrivate = child<QCheckBox>(*w, "includePrivate");
  ASSERT_FALSE(includePrivate->isChecked()) << "private details are left out unless asked for";
  ASSERT_TRUE(w->saveLogTo(path));
  const std::string redacted = readFile(path);
  EXPECT_TRUE(str::contains(redacted,
                            "[cli] logging in to https://panel.example …\n"
                            "[cli] panel <login-1> chose <key-1> via <lan-ip-1>\n"
                            "[cli] error: auth: invalid login or password\n"))
      << redacted;
  for (const char* secret : {"zoe", "wg-turn:flat", "192.168.7."})
    EXPECT_FALSE(str::contains(redacted, secret));
  includePrivate->setChecked(true);
  ASSERT_TRUE(w->saveLogTo(path));
  // With the box ticked, the file is the log byte for byte plus a final newline; the earlier,
  // shorter copy has been replaced and not added to.
  EXPECT_EQ(readFile(path), w->logText() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable and writable by its owner alone, whatever the usual umask would allow.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it names hosts and keys";
  // The missing folder is not created; saving returns false so that the caller can tell the user.
  EXPECT_FALSE(w->saveLogTo(files::join(scratch_ / "no-such-dir", "saved.log")))
      << "a failure is reported, not ignored";
  struct Labels {
    const char* lang;
    const char* save;
    const char* includePrivate;
  };
  for (const auto& l : {Labels{"ru", "Сохранить лог…", "С личными данными"},
                        Labels{"en", "Save log…", "Include private details"}}) {
    w->applyLanguage(l.lang);
    EXPECT_EQ(child<QPushButton>(*w, "saveLog")->text(), u(l.save));
    EXPECT_EQ(includePrivate->text(), u(l.includePrivate));
  }
}

TEST_F(WindowTest, KeyPickerListsTheAccountsKeysOnceSignedIn) {
  // Three keys for three kinds of entry: one with a second name, one frozen, and one whose second
  // name is empty.
  testing_support::writeFile(
      scratch_ / "keys.json",
      R"({"login":"bob","keys":[{"id":7,"name":"wg-turn:home","vpn_name":"Home","frozen":false},)"
      R"({"id":8,"name":"wg-turn:old","vpn_name":"Old","frozen":true},)"
      R"({"id":9,"name":"wg-turn:work","vpn_name":"","frozen":false}]})");
  ScopedEnv keys;
  // Set before the window starts an engine, which inherits the variable. The lines put in by
  // answeringListKeys then print this file when asked for the keys.
  keys.set("FAKE_KEYS", scratch_ / "keys.json");
  auto w = open();
  w->applyLanguage("en");
  auto* picker = child<QComboBox>(*w, "keyPicker");
  auto* key = child<QLineEdit>(*w, "key");
  EXPECT_FALSE(picker->isVisible()) << "no list before a sign-in";
  // Typed before signing in, when there is no list yet; the list has to find this name once it
  // arrives.
  key->setText("wg-turn:work");
  child<QPushButton>(*w, "connect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return picker->isVisible() && picker->count() == 3; }));
  EXPECT_EQ(formLabel(*w, "keyPicker"), "Account keys");

  struct Item {
    const char* text;
    bool enabled;
  };
  // The second name follows a dash when there is one, so the last entry has no dangling dash. A
  // frozen key stays in the list but cannot be picked.
  const std::vector<Item> items = {
      {"wg-turn:home — Home", true}, {"wg-turn:old — Old (frozen)", false}, {"wg-turn:work", true}};
  // Whether a single entry is enabled is kept in the combo box's item model; the combo box itself
  // has no question for it.
  auto* model = qobject_cast<QStandardItemModel*>(picker->model());
  ASSERT_NE(model, nullptr);
  for (int i = 0; i < picker->count(); ++i) {
    EXPECT_EQ(picker->itemText(i), u(items[i].text));
    EXPECT_EQ(model->item(i)->isEnabled(), items[i].enabled) << items[i].text;
  }
  EXPECT_EQ(picker->currentIndex(), 2) << "the typed key is the chosen one";
  EXPECT_FALSE(picker->isEnabled()) << "the key cannot change while connected";

  child<QPushButton>(*w, "disconnect")->click();
  ASSERT_TRUE(guitest::waitUntil([&] { return picker->isEnabled(); }));
  picker->setCurrentIndex(0);
  // Setting the index from code does not emit activated, which Qt sends for a user's choice. It is
  // emitted by hand here to stand for a pick with the mouse.
  picker->activated(0);
  EXPECT_EQ(key->text(), "wg-turn:home");
  EXPECT_EQ(pref("key").toString(), "wg-turn:home") << "saved as a typed key is";

  // Typing by name still works; a name that is not listed shows no choice.
  QTest::keyClicks(key, "x");
  EXPECT_EQ(key->text(), "wg-turn:homex");
  EXPECT_EQ(picker->currentIndex(), -1);
  w->applyLanguage("ru");
  // The entries are worded again when the language changes: the remark on the frozen key is part
  // of the entry's text.
  EXPECT_EQ(picker->itemText(1), u("wg-turn:old — Old (заморожен)"));
  EXPECT_EQ(formLabel(*w, "keyPicker"), u("Ключи аккаунта"));
}

TEST_F(WindowTest, KeyboardOrderStartsWithTheLanguageAndReachesTheLog) {
  auto w = open();
  std::vector<std::string> order;
  QWidget* at = child<QWidget>(*w, "langRU");
  // The focus chain is a ring, so the walk ends when it is back at langRU. The limit of 200 merely
  // keeps a broken chain from looping for ever.
  for (int i = 0; i < 200 && at != nullptr; ++i) {
    // Counts a widget when it has a name and takes focus by Tab. Neither visibility nor the
    // enabled state is asked, so the hidden key picker and the disabled Disconnect button still
    // have their places.
    if (!at->objectName().isEmpty() && (at->focusPolicy() & Qt::TabFocus))
      order.push_back(at->objectName().toStdString());
    at = at->nextInFocusChain();
    if (at == child<QWidget>(*w, "langRU")) break;
  }
  const std::vector<std::string> want = {"langRU",
                                         "langEN",
                                         "login",
                                         "password",
                                         "key",
                                         "keyPicker",
                                         "api",
                                         "cacheTunnel",
                                         "keepIPv6",
                                         "strict",
                                         "lanDNS",
                                         "connectAtLogin",
                                         "reconnectAfterRestart",
                                         "connect",
                                         "disconnect",
                                         "includePrivate",
                                         "saveLog",
                                         "log"};
  // The next line takes a range as long as the wanted list, which must not reach past the end of
  // what was found. Further widgets may follow the log.
  ASSERT_GE(order.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(child<QWidget>(*w, "log")->focusPolicy(), Qt::StrongFocus);
}

// The colour on the window at `point`, as the widget draws itself.
QColor pixel(const QImage& image, QPoint point) {
  return image.pixelColor(point);
}

// The best contrast against the window among the pixels of a short run across an outline.
double outlineContrast(const QImage& image, QPoint from, QPoint step) {
  double best = 1;
  for (int i = 0; i < 3; ++i) {
    best = std::max(best, gui::contrastRatio(pixel(image, from + step * i), gui::kWindowColour));
  }
  return best;
}

TEST_F(WindowTest, EveryControlOutlineStandsOutThreeToOne) {
  auto w = open();
  w->resize(520, 600);
  struct Control {
    const char* name;
    QRect outline;  // in the widget's own coordinates
  };
  // A tick box or radio button is wider than its mark, so the style is asked where it draws the
  // mark. The option must be filled from the button first, as the answer depends on its size and
  // state.
  auto indicator = [&](const char* name, QStyle::SubElement element) {
    auto* button = child<QAbstractButton>(*w, name);
    QStyleOptionButton option;
    option.initFrom(button);
    return button->style()->subElementRect(element, &option, button);
  };
  const Control controls[] = {
      {"cacheTunnel", indicator("cacheTunnel", QStyle::SE_CheckBoxIndicator)},
      {"langEN", indicator("langEN", QStyle::SE_RadioButtonIndicator)},  // the unselected one
      {"login", child<QWidget>(*w, "login")->rect()},
      {"connect", child<QWidget>(*w, "connect")->rect()},
      {"log", child<QWidget>(*w, "log")->rect()},
  };
  EXPECT_FALSE(child<QCheckBox>(*w, "cacheTunnel")->isChecked());
  EXPECT_FALSE(child<QRadioButton>(*w, "langEN")->isChecked());
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    QWidget* widget = child<QWidget>(*w, c.name);
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A grabbed image is in device pixels and a widget's rectangle is not. At a ratio of 2 the
    // image is twice as wide, and the outline has to be scaled by 2 to lie on the same pixels.
    const double scale = image.width() / static_cast<double>(widget->width());
    const QRect r(QPointF(c.outline.topLeft()).toPoint() * scale, c.outline.size() * scale);
    const QPoint mid = r.center();
    // Each side of the outline, from just outside inwards.
    EXPECT_GE(outlineContrast(image, {r.left(), mid.y()}, {1, 0}), 3.0) << "left";
    // The right and bottom of a QRect are its last pixel inside, not one past it, so the run
    // starts on the image and goes inwards from there.
    EXPECT_GE(outlineContrast(image, {r.right(), mid.y()}, {-1, 0}), 3.0) << "right";
    EXPECT_GE(outlineContrast(image, {mid.x(), r.top()}, {0, 1}), 3.0) << "top";
    EXPECT_GE(outlineContrast(image, {mid.x(), r.bottom()}, {0, -1}), 3.0) << "bottom";
  }
  // The colours themselves, against both the window and the fields they sit on.
  EXPECT_GE(gui::contrastRatio(gui::kOutlineColour, gui::kWindowColour), 3.0);
  EXPECT_GE(gui::contrastRatio(gui::kOutlineColour, gui::kBaseColour), 3.0);
  EXPECT_GE(gui::contrastRatio(gui::kAccentColour, gui::kWindowColour), 3.0);
  // Texts have to reach 4.5:1, the usual WCAG minimum for normal text, while outlines need 3:1.
  EXPECT_GE(gui::contrastRatio(gui::kTextColour, gui::kBaseColour), 4.5);
  EXPECT_GE(gui::contrastRatio(gui::kPlaceholderColour, gui::kBaseColour), 4.5);
}

// Every text the window draws, enabled or not, stands out 3:1 from what it is drawn on: the
// palette's text colours against its backgrounds in every state, and a disabled button's text
// against the face the style draws for it.
TEST_F(WindowTest, EveryTextStandsOutThreeToOneDisabledToo) {
  auto w = open();
  const QPalette palette = w->palette();
  // Each pair is a text colour and a background it may be drawn on; all are checked in the three
  // groups, so a role set for the active window alone is caught in the disabled one.
  const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
      {QPalette::WindowText, QPalette::Window},    {QPalette::Text, QPalette::Base},
      {QPalette::Text, QPalette::Window},          {QPalette::ButtonText, QPalette::Button},
      {QPalette::PlaceholderText, QPalette::Base}, {QPalette::ToolTipText, QPalette::ToolTipBase},
  };
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (auto [text, back] : pairs) {
      SCOPED_TRACE(std::to_string(int(group)) + ": " + std::to_string(int(text)) + " on " +
                   std::to_string(int(back)));
      EXPECT_GE(gui::contrastRatio(palette.color(group, text), palette.color(group, back)), 3.0);
    }
  }
  // Disconnect is disabled while nothing runs: its text against every pixel of its face beside it.
  auto* button = child<QPushButton>(*w, "disconnect");
  ASSERT_FALSE(button->isEnabled());
  const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor text = palette.color(QPalette::Disabled, QPalette::ButtonText);
  // Starts at 21, the highest contrast ratio there is, black on white, so the first pixel already
  // replaces it.
  double worst = 21;
  // Stays in the middle half of the height and one eighth in from the left: inside the button's
  // face, clear of its border and of the centred text. The least favourable pixel decides, since
  // the face may be shaded.
  for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) {
    worst = std::min(worst, gui::contrastRatio(text, image.pixelColor(image.width() / 8, y)));
  }
  EXPECT_GE(worst, 3.0);
}

TEST_F(WindowTest, TheLogShowsItsFocus) {
  auto w = open();
  auto* log = child<QPlainTextEdit>(*w, "log");
  // Reads a pixel of the left border, half way down, where neither text nor a corner gets in the
  // way.
  auto edge = [&] {
    const QImage image = log->grab().toImage();
    return image.pixelColor(1, image.height() / 2);
  };
  // A widget has keyboard focus only in the active window, so the window is activated before focus
  // moves. The login field takes it first, to give a picture of the log without focus.
  w->activateWindow();
  QApplication::setActiveWindow(w.get());
  child<QLineEdit>(*w, "login")->setFocus();
  const QColor unfocused = edge();
  log->setFocus();
  ASSERT_TRUE(log->hasFocus());
  const QColor focused = edge();
  EXPECT_EQ(focused, gui::kAccentColour) << focused.name().toStdString();
  EXPECT_NE(unfocused, focused);
}

TEST_F(WindowTest, FitsA1280By800Screen) {
  for (const char* lang : {"ru", "en"}) {
    SCOPED_TRACE(lang);
    QSettings(QString(gui::kAppId)).setValue("lang", lang);
    // The tallest state: a failure whose engine text runs over several lines.
    std::string script = "#!/bin/sh\necho '[cli] error: " + std::string(300, 'x') + " " +
                         std::string(200, 'y') + "'\nexit 1\n";
    auto w = open(script);
    child<QPushButton>(*w, "connect")->click();
    ASSERT_TRUE(guitest::waitUntil([&] { return child<QPushButton>(*w, "connect")->isEnabled(); }));
    ASSERT_TRUE(guitest::waitUntil([&] { return !text(*w, "statusDetail").isEmpty(); }));
    // 800 pixels less a desktop panel and a title bar.
    EXPECT_LE(w->minimumSizeHint().height(), 740);
    EXPECT_LE(w->sizeHint().height(), 740);
    EXPECT_LE(w->height(), 740);
    EXPECT_LE(w->minimumSizeHint().width(), 1280);
    EXPECT_LE(w->width(), 1280);
  }
}

TEST_F(WindowTest, WindowIconIsSet) {
  auto w = open();
  EXPECT_FALSE(w->windowIcon().isNull());
  EXPECT_EQ(w->trayIcon(), nullptr) << "offscreen there is no tray: closing ends the window as before";
}

// "Connect when I log in" is the session's autostart entry itself: written when ticked, removed
// when not, and read back as the box's state by the next start.
TEST_F(WindowTest, ConnectAtLoginWritesAndRemovesTheAutostartEntry) {
  // Where a session looks for programs to start at log-in, below the configuration folder of this
  // test run.
  const std::string entry = files::join(std::getenv("XDG_CONFIG_HOME"), "autostart/zepra-tunlet-gui.desktop");
  (void)files::removeIfExists(entry);
  {
    auto w = open();
    auto* box = child<QCheckBox>(*w, "connectAtLogin");
    EXPECT_FALSE(box->isChecked());
    box->click();
    ASSERT_TRUE(files::exists(entry));
    const std::string text = readFile(entry);
    // The entry names the running program by its full path, in quotes, with the flag that marks a
    // start at log-in.
    EXPECT_TRUE(str::contains(
        text, "Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\" --at-login\n"))
        << text;
    EXPECT_TRUE(str::contains(text, "Type=Application\n")) << text;
  }
  {
    // A new window reads the box's state from the entry itself, so an entry removed elsewhere
    // would show as unticked.
    auto w = open();
    auto* box = child<QCheckBox>(*w, "connectAtLogin");
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(files::exists(entry));
  }
  // A place the entry cannot go: the box says so and stays as the session will act.
  testing_support::writeFile(files::join(std::getenv("XDG_CONFIG_HOME"), "autostart-blocker"), "");
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", files::join(std::getenv("XDG_CONFIG_HOME"), "autostart-blocker"));
  auto w = open();
  auto* box = child<QCheckBox>(*w, "connectAtLogin");
  box->click();
  // The click had ticked the box; it is taken back after the failure because no entry exists. The
  // reason goes to the log in the window's language.
  EXPECT_FALSE(box->isChecked());
  EXPECT_TRUE(str::contains(w->logText(), "Не удалось изменить подключение при входе:")) << w->logText();
}

TEST_F(WindowTest, ReconnectAfterRestartIsOffUnlessChosenAndKept) {
  auto w = open();
  auto* box = child<QCheckBox>(*w, "reconnectAfterRestart");
  EXPECT_FALSE(box->isChecked()) << "off unless chosen";
  box->click();
  EXPECT_EQ(pref("reconnect_after_restart").toBool(), true);
  // Opened while the first window still exists, so the choice must have been stored by the click
  // and not on closing.
  auto again = open();
  EXPECT_TRUE(child<QCheckBox>(*again, "reconnectAfterRestart")->isChecked());
}

// Without a tray there is nowhere to hide: a log-in start shows the window, and connects.
TEST_F(WindowTest, ALogInStartWithoutATrayShowsTheWindowAndConnects) {
  // Built directly and not through open(), which shows the window itself and would hide whether
  // startAtLogin does.
  gui::Window w(guitest::scriptImage(answeringListKeys(kConnectingEngine)));
  w.startAtLogin();
  EXPECT_TRUE(w.isVisible());
  // No button is clicked in this test, so the connection comes from startAtLogin alone.
  ASSERT_TRUE(guitest::waitUntil([&] { return text(w, "statusValue") == u("Подключено"); })) << w.logText();
  w.close();
}

// Two layers of escaping meet in the file. Inside the quotes, a dollar sign, backtick, quote or
// backslash gets a backslash, and the file format then doubles every backslash: $ ends up behind
// two of them and a single backslash becomes four. A percent sign is doubled since it would start
// a field code. A line break cannot be written on one line and is refused.
TEST(Autostart, ExecArgumentQuotesEveryPath) {
  struct Case {
    std::string program;
    std::string exec;  // as it stands in the file; empty: refused
  };
  const std::vector<Case> cases = {
      {"/usr/bin/zepra-tunlet-gui", R"("/usr/bin/zepra-tunlet-gui")"},
      {"/home/a b/panel", R"("/home/a b/panel")"},
      {"/opt/100%/panel", R"("/opt/100%%/panel")"},
      {"/opt/$HOME/`x`/panel", R"("/opt/\\$HOME/\\`x\\`/panel")"},
      {"/opt/q\"uote/back\\slash", R"("/opt/q\\"uote/back\\\\slash")"},
      {"/opt/line\nbreak", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto exec = autostart::execArgument(c.program);
    if (c.exec.empty()) {
      EXPECT_FALSE(exec);
    } else {
      ASSERT_TRUE(exec);
      EXPECT_EQ(*exec, c.exec);
    }
  }
  // The launch agent is XML and lists the arguments one by one, so the path needs no quotes;
  // instead & is written as an entity, and the flag is a string of its own.
  EXPECT_TRUE(
      str::contains(autostart::launchAgent("/Applications/A&B.app/panel"),
                    "<string>/Applications/A&amp;B.app/panel</string>\n\t\t<string>--at-login</string>"));
}

}  // namespace

// The environment is set up before QApplication is created, because Qt reads it then, and the
// theme is applied before a test builds its first window. Qt and GoogleTest each take their own
// options out of the argument list in turn. The application object must outlive the tests, as
// widgets cannot exist without it.
int main(int argc, char** argv) {
  guitest::isolateEnvironment(false);
  QApplication app(argc, argv);
  gui::applyDarkTheme(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
