// The rules that turn engine output into what the panel says beyond the status word: the reason of
// a failure in both languages, the progress line, and the tray's icon state and notifications.
#include <gtest/gtest.h>

#include "progress.h"
#include "reasons.h"
#include "status.h"
#include "tray.h"

namespace {

using reasons::Cause;

// One row holds the input of reasons::explain, namely fatal and output, and what must come out:
// the cause and its sentence in two languages.
struct ReasonCase {
  const char* name;
  // Already without timestamp and prefix, the form that reasons::fatalText cuts out of an engine
  // line. A row may also hold a bare exit status, where the engine gave no words of its own.
  const char* fatal;                // the text after "[cli] error: "
  // Needed where the fatal text is too vague: "wg-quick up: exit status 1" says nothing of the
  // reason, but a line "Operation not permitted" in the output makes it NotPermitted. Most rows
  // leave it empty because the fatal text is enough.
  std::vector<std::string> output;  // the run's latest lines
  // Checked apart from the wording, so that a wrong classification shows up as such and not merely
  // as a different sentence.
  Cause cause;
  // Under Cause::Other this is the fatal text unchanged, and ru is the same, since the engine's
  // own words are not translated.
  const char* en;
  const char* ru;
};

// The fatal texts as the engine writes them (engine/app/signin.cpp, engine/panel/panel.cpp,
// engine/freeturn/proxy.cpp, engine/wireguard/check.cpp), and the tools' own words.
const ReasonCase kReasons[] = {
    {"panel rejects the login with its message",
     "auth: invalid login or password",
     {},
     Cause::WrongPassword,
     "Wrong login or password.",
     "Неверный логин или пароль."},
    {"panel rejects the login with a bare 401",
     "auth: HTTP 401: <html>denied</html>",
     {},
     Cause::WrongPassword,
     "Wrong login or password.",
     "Неверный логин или пароль."},
    {"no password and no saved session",
     "auth: password required (no valid cached session for \"bob\")",
     {},
     Cause::PasswordNeeded,
     "Enter the password: there is no saved session to sign in with.",
     "Введите пароль: сохранённого входа нет."},
    {"panel host unknown",
     "auth: POST https://panel.invalid/api/client/login: Could not resolve hostname",
     {},
     Cause::PanelUnreachable,
     "The panel cannot be reached: check the network and the API address.",
     "Панель недоступна: проверьте сеть и адрес API."},
    {"key list unreachable and no cached list",
     "list keys: GET https://127.0.0.1:1/api/client/keys: Couldn't connect to server",
     {},
     Cause::PanelUnreachable,
     "The panel cannot be reached: check the network and the API address.",
     "Панель недоступна: проверьте сеть и адрес API."},
    {"no key of that name online",
     "key \"wg-turn:nope\" not found among WireGuard-Turn keys",
     {},
     Cause::NoSuchKey,
     "There is no key of that name: check the Key field.",
     "Ключа с таким именем нет: проверьте поле «Ключ»."},
    {"no key id online",
     "key id 42 not found among WireGuard-Turn keys",
     {},
     Cause::NoSuchKey,
     "There is no key of that name: check the Key field.",
     "Ключа с таким именем нет: проверьте поле «Ключ»."},
    {"no cached key offline",
     "no cached conf for key \"home\" — connect once online with -login/-password",
     {},
     Cause::NoSuchKey,
     "There is no key of that name: check the Key field.",
     "Ключа с таким именем нет: проверьте поле «Ключ»."},
    {"wg-quick wants root (its own line)",
     "system wireguard: wg-quick up: exit status 1",
     {"[wireguard] wg-quick up /x/run/xturn0.conf",
      "wg-quick must be run as root. Please enter the password"},
     Cause::NotPermitted,
     "Not permitted: connecting needs administrator rights.",
     "Нет прав: для подключения нужны права администратора."},
    {"the system refuses",
     "free-turn binary: open /opt/zepra/bin/client: Permission denied",
     {},
     Cause::NotPermitted,
     "Not permitted: connecting needs administrator rights.",
     "Нет прав: для подключения нужны права администратора."},
    {"route change refused in the output",
     "system wireguard: wg-quick up: exit status 1",
     {"RTNETLINK answers: Operation not permitted"},
     Cause::NotPermitted,
     "Not permitted: connecting needs administrator rights.",
     "Нет прав: для подключения нужны права администратора."},
    {"relay never got its DTLS",
     "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)",
     {},
     Cause::RelayNotReady,
     "The relay client (free-turn) did not get ready in time.",
     "Клиент ретранслятора (free-turn) не успел запуститься."},
    {"relay never listened",
     "timeout waiting for free-turn listen 127.0.0.1:9000",
     {},
     Cause::RelayNotReady,
     "The relay client (free-turn) did not get ready in time.",
     "Клиент ретранслятора (free-turn) не успел запуститься."},
    {"relay died",
     "free-turn exited before tunnel was ready",
     {},
     Cause::RelayNotReady,
     "The relay client (free-turn) did not get ready in time.",
     "Клиент ретранслятора (free-turn) не успел запуститься."},
    {"no WireGuard at all",
     "system WireGuard not found",
     {},
     Cause::WireGuardMissing,
     "The WireGuard tools are missing: install wireguard-tools.",
     "Не найдены инструменты WireGuard: установите wireguard-tools."},
    // Everything else: the engine's own words, in both languages.
    {"another engine",
     "another engine is running (pid 4242)",
     {},
     Cause::Other,
     "another engine is running (pid 4242)",
     "another engine is running (pid 4242)"},
    {"a key download refused",
     "download key: key not found",
     {},
     Cause::Other,
     "download key: key not found",
     "download key: key not found"},
    {"an exit status alone",
     "exit status 3",
     {"[cli] WireGuard conf /x.conf"},
     Cause::Other,
     "exit status 3",
     "exit status 3"},
    // A panel's 401 for something other than the login is not a wrong password.
    {"401 outside sign-in",
     "download key: HTTP 401: nope",
     {},
     Cause::Other,
     "download key: HTTP 401: nope",
     "download key: HTTP 401: nope"},
    // Earlier output only counts for the system's refusals: a key list that failed before and was
    // replaced by the cache says nothing about this failure.
    {"older output is no reason",
     "timeout waiting for free-turn listen 127.0.0.1:9000",
     {"[cli] keys API failed (HTTP 401: x); using cached key list"},
     Cause::RelayNotReady,
     "The relay client (free-turn) did not get ready in time.",
     "Клиент ретранслятора (free-turn) не успел запуститься."},
};

// The work is split in two: explain finds the cause without knowing a language, and display turns
// that one result into a sentence for "en" or "ru". The context around a match matters as well:
// "HTTP 401" after "auth:" is a wrong password, but after "download key:" it stays Other.
TEST(Reasons, CommonCausesReadInBothLanguages) {
  for (const auto& c : kReasons) {
    // The row's name goes with all three checks below, because several rows expect the same cause
    // and sentences and could not be told apart by the values printed.
    SCOPED_TRACE(c.name);
    const auto reason = reasons::explain(c.fatal, c.output);
    EXPECT_EQ(reason.cause, c.cause);
    EXPECT_EQ(reasons::display(reason, "en"), c.en);
    EXPECT_EQ(reasons::display(reason, "ru"), c.ru);
  }
}

// fatalText finds the "[cli] error:" marker in any letter case, with or without a timestamp before
// it, and returns the rest with the blanks at both ends trimmed. A line without that marker gives
// an empty text.
TEST(Reasons, FatalTextIsTakenFromTheEngineLine) {
  // The last two rows hold the word "error:" but not the marker: one carries another component's
  // tag and one has no tag. Taking either as the fatal text would put the wrong reason before the
  // user.
  const std::pair<const char*, const char*> cases[] = {
      {"2024/05/01 10:00:00 [cli] error: auth: invalid login or password", "auth: invalid login or password"},
      {"[CLI] ERROR:   timeout waiting for free-turn listen x  ", "timeout waiting for free-turn listen x"},
      {"[freeturn] error: something", ""},
      {"error: embedded CLI binary is empty", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(reasons::fatalText(line), want) << line;
}

// fromLine recognises a line by its component tag and its shape together, and returns it without
// the timestamp and without a trailing carriage return. The tag stays in the result.
TEST(Progress, LinesThatReportAWait) {
  // A null second value means that the line must not count as progress. The rejected rows are near
  // misses: "no answer for 10 s" is progress, but "no answer yet" has no number of seconds, and
  // the download line without "[freeturn]" fails although its figures are well formed.
  const std::pair<const char*, const char*> cases[] = {
      {"2024/05/01 10:00:00 [freeturn] downloading client-linux-amd64: 42% (3.1 MB of 7.4 MB, 1.2 MB/s)",
       "[freeturn] downloading client-linux-amd64: 42% (3.1 MB of 7.4 MB, 1.2 MB/s)"},
      {"2024/05/01 10:00:00 [freeturn] downloading client-linux-amd64: 3.1 MB (1.2 MB/s)",
       "[freeturn] downloading client-linux-amd64: 3.1 MB (1.2 MB/s)"},
      {"2024/05/01 10:00:00 [cli] waiting for the relay client: 12 s of 90",
       "[cli] waiting for the relay client: 12 s of 90"},
      {"2024/05/01 10:00:00 [cli] waiting for the panel: 5 s…", "[cli] waiting for the panel: 5 s…"},
      {"2024/05/01 10:00:00 [cli] signing in: no answer for 10 s", "[cli] signing in: no answer for 10 s"},
      {"[cli] key list: no answer for 20 s\r", "[cli] key list: no answer for 20 s"},
      // Not progress: other components, other shapes, the status lines themselves.
      {"2024/05/01 10:00:00 [wireguard] waiting for handshake: 5 s", nullptr},
      {"2024/05/01 10:00:00 [cli] waiting for network: no default route", nullptr},
      {"2024/05/01 10:00:00 [cli] logging in to https://panel …", nullptr},
      {"2024/05/01 10:00:00 [freeturn] listen ready: 127.0.0.1:9000 (waiting for DTLS…)", nullptr},
      {"downloading client: 5% (1 MB of 20 MB, 1 MB/s)", nullptr},
      {"2024/05/01 10:00:00 [cli] signing in: no answer yet", nullptr},
  };
  for (const auto& [line, want] : cases) {
    auto got = progress::fromLine(line);
    // Null has to be sorted out first: it is a marker and not a text, and comparing a std::string
    // with a null pointer is undefined.
    if (want == nullptr) {
      EXPECT_FALSE(got) << line;
    } else {
      EXPECT_EQ(got.value_or("<none>"), want) << line;
    }
  }
}

// The icon depends on the word alone. NoHandshake is Busy and not Failed: among these words only
// Error gives the failed icon, so a tunnel without a handshake still looks like one under way.
TEST(Tray, IconStateOfEveryStatusWord) {
  const std::pair<std::string_view, tray::State> cases[] = {
      {status::Idle, tray::State::Off},         {status::Starting, tray::State::Busy},
      {status::Auth, tray::State::Busy},        {status::FreeTurn, tray::State::Busy},
      {status::DTLS, tray::State::Busy},        {status::ManualWG, tray::State::On},
      {status::Connected, tray::State::On},     {status::Stopping, tray::State::Busy},
      {status::Error, tray::State::Failed},     {status::Reconnecting, tray::State::Busy},
      {status::NoHandshake, tray::State::Busy}, {status::WaitingForNetwork, tray::State::Busy},
  };
  // A plain EXPECT lets the remaining rows run after a mismatch, and the word in the message names
  // the row that failed.
  for (const auto& [word, state] : cases) EXPECT_EQ(tray::stateFor(word), state) << word;
}

// What counts is the move and not the word arrived at. Error gives Failed from Auth as well as
// from Connected, while Reconnecting is announced when it follows Connected and not when it
// repeats.
TEST(Tray, NotificationsForTheMovesThatMatter) {
  using tray::Notice;
  // from is the earlier word and to the new one, and their order matters: Connected to
  // Reconnecting announces the loss, the reverse announces the connection. In notice, nullopt
  // stands for staying silent.
  const struct {
    std::string_view from, to;
    std::optional<Notice> notice;
  } cases[] = {
      {status::DTLS, status::Connected, Notice::Connected},
      {status::Reconnecting, status::Connected, Notice::Connected},  // back after a loss
      {status::Connected, status::Connected, std::nullopt},          // a repeated report
      {status::Connected, status::Reconnecting, Notice::Reconnecting},
      {status::Reconnecting, status::Reconnecting, std::nullopt},
      {status::Connected, status::Idle, Notice::Disconnected},  // the engine ended by itself
      {status::Reconnecting, status::Idle, Notice::Disconnected},
      {status::Stopping, status::Idle, std::nullopt},  // the user asked
      {status::Connected, status::Stopping, std::nullopt},
      {status::Auth, status::Error, Notice::Failed},
      {status::Connected, status::Error, Notice::Failed},
      {status::Error, status::Idle, std::nullopt},  // told already
      {status::Idle, status::Starting, std::nullopt},
      {status::Connected, status::NoHandshake, std::nullopt},
  };
  for (const auto& c : cases) {
    // Silence is compared like any other value, so a notice too many fails a row just as a missing
    // one does. The message prints the pair, for example the words of Auth and Error with an arrow
    // between them.
    EXPECT_EQ(tray::noticeFor(c.from, c.to), c.notice) << c.from << " -> " << c.to;
  }
}

}  // namespace
