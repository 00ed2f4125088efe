// What the panel says of the connection, from its state alone: the status word of every state,
// the line under it and the reason of a failure in both languages, the connection's details, and
// the tray's icon state and notifications.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "connview.h"
#include "i18n.h"
#include "status.h"
#include "support/testing.h"
#include "tray.h"

namespace {

using conn::Cause;
using conn::Phase;

// The words of the connect the engine's states describe, as the spec's own runs showed them.
TEST(ConnView, EveryStateReadsAsItsStatusWord) {
  // The mapping is many to one: the three relay phases all read as FreeTurn. Connected splits by
  // its tunnel field instead, reading as Connected with a tunnel name and as ManualWG when the
  // name is left out.
  const std::pair<conn::State, std::string_view> cases[] = {
      {conn::Idle{}, status::Idle},
      {conn::Connecting{Phase::Preparing}, status::Starting},
      {conn::Connecting{Phase::SigningIn}, status::Auth},
      {conn::Connecting{Phase::DownloadingRelay}, status::FreeTurn},
      {conn::Connecting{Phase::StartingRelay}, status::FreeTurn},
      {conn::Connecting{Phase::WaitingForRelay}, status::FreeTurn},
      {conn::Connecting{Phase::BringingUp}, status::DTLS},
      {conn::Connected{.since = 1, .tunnel = "xturn0"}, status::Connected},
      {conn::Connected{.since = 1}, status::ManualWG},
      {conn::Reconnecting{"relay exited", 1, 5}, status::Reconnecting},
      {conn::WaitingForNetwork{"no network"}, status::WaitingForNetwork},
      {conn::Failed{Cause::KeyNotFound, "x"}, status::Error},
  };
  for (const auto& [state, word] : cases) EXPECT_EQ(connview::statusWord(state), word) << conn::encode(state);
}

// detailLine takes the state, a language code and the current time, so a countdown is checked
// without waiting or reading the real clock. Idle and a Connected with a tunnel are expected to
// give an empty line.
TEST(ConnView, TheLineUnderTheStatusInBothLanguages) {
  // Only the Reconnecting rows build on this value: their third field is the absolute time of the
  // next try, in seconds. A try at now + 12 reads as 12 s; one at now - 3 is overdue and must read
  // as 0 s, not as a negative number.
  const int64_t now = 1766030700;
  struct Case {
    conn::State state;
    const char* en;
    const char* ru;
  };
  // For a failure with a cause of its own, the cause picks the sentence and the message does not
  // show, so "x" is enough there. Under Cause::Other the message is cut at its line break, which
  // drops "more" from the row with pid 7, and an empty message falls back to a general sentence.
  const Case cases[] = {
      {conn::Idle{}, "", ""},
      {conn::Connected{.since = 1, .tunnel = "xturn0"}, "", ""},
      {conn::Connecting{Phase::SigningIn}, "Signing in to the panel", "Вход в панель"},
      // The download has a line of its own: the sign-in is over by then.
      {conn::Connecting{Phase::DownloadingRelay}, "Downloading the relay client",
       "Загрузка клиента ретранслятора"},
      {conn::Connecting{Phase::WaitingForRelay}, "Waiting for the relay client to connect",
       "Ожидание подключения ретранслятора"},
      {conn::Connecting{Phase::BringingUp}, "Bringing the tunnel up", "Поднятие туннеля"},
      {conn::Reconnecting{"handshake lost", 2, now + 12},
       "the relay stopped answering — attempt 2, next try in 12 s",
       "ретранслятор перестал отвечать — попытка 2, следующая через 12 с"},
      {conn::Reconnecting{"path silent", 1, now},
       "the path through the relay carried nothing back — attempt 1, next try in 0 s",
       "путь через ретранслятор ничего не вернул — попытка 1, следующая через 0 с"},
      // A reason this panel does not know is shown as the engine gave it; a try that is due, as now.
      {conn::Reconnecting{"cosmic rays", 7, now - 3}, "cosmic rays — attempt 7, next try in 0 s",
       "cosmic rays — попытка 7, следующая через 0 с"},
      {conn::WaitingForNetwork{"no network"}, "no network", "нет сети"},
      {conn::Failed{Cause::WrongCredentials, "auth: HTTP 401"}, "Wrong login or password.",
       "Неверный логин или пароль."},
      {conn::Failed{Cause::PasswordNeeded, "password required"},
       "Enter the password: there is no saved session to sign in with.",
       "Введите пароль: сохранённого входа нет."},
      {conn::Failed{Cause::PanelUnreachable, "GET …"},
       "The panel cannot be reached: check the network and the API address.",
       "Панель недоступна: проверьте сеть и адрес API."},
      {conn::Failed{Cause::KeyNotFound, "key"}, "There is no key of that name: check the Key field.",
       "Ключа с таким именем нет: проверьте поле «Ключ»."},
      {conn::Failed{Cause::WireGuardMissing, "system WireGuard not found\nFor automatic connect: …"},
       "The WireGuard tools are missing: install wireguard-tools.",
       "Не найдены инструменты WireGuard: установите wireguard-tools."},
      {conn::Failed{Cause::RelayClientUnavailable, "x"},
       "The relay client (free-turn) could not be downloaded or started.",
       "Клиент ретранслятора (free-turn) не удалось загрузить или запустить."},
      {conn::Failed{Cause::RelayNotReady, "x"}, "The relay client (free-turn) did not get ready in time.",
       "Клиент ретранслятора (free-turn) не успел запуститься."},
      {conn::Failed{Cause::TunnelFailed, "x"}, "The tunnel could not be brought up.",
       "Не удалось поднять туннель."},
      {conn::Failed{Cause::ProtectionFailed, "x"}, "The leak protection could not be put in place.",
       "Не удалось включить защиту от утечек."},
      {conn::Failed{Cause::NotPermitted, "x"}, "Not permitted: connecting needs administrator rights.",
       "Нет прав: для подключения нужны права администратора."},
      {conn::Failed{Cause::InvalidSettings, "x"},
       "The connection settings cannot work: check the API address and the options.",
       "С такими настройками подключиться нельзя: проверьте адрес API и параметры."},
      // Without a cause of its own the engine's message says it, its first line only.
      {conn::Failed{Cause::Other, "another engine is running (pid 7)\nmore"},
       "another engine is running (pid 7)", "another engine is running (pid 7)"},
      {conn::Failed{Cause::Other, ""}, "The connection failed.", "Подключение не удалось."},
  };
  for (const auto& c : cases) {
    // Attached to both checks below, since a mismatch would otherwise print the two texts but not
    // the state they came from.
    SCOPED_TRACE(conn::encode(c.state));
    EXPECT_EQ(connview::detailLine(c.state, "en", now), c.en);
    EXPECT_EQ(connview::detailLine(c.state, "ru", now), c.ru);
  }
}

// detailsLine joins the parts it knows with a middle dot. One record has every part filled in and
// the other lacks the relay path and the handshake, so both the full line and its shortened form
// are covered.
TEST(ConnView, DetailsOfAConnectionInOneLine) {
  // The line prints a local time of day. Setting TZ and calling tzset, which makes the C library
  // read it again, keeps the expected 04:00 the same on a machine in another time zone.
  testing_support::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // 1766030400 is 20440 days of 86400 s plus 14400 s, hence four hours past midnight.
  const int64_t since = 1766030400;  // 04:00 UTC
  // 5120 bytes are 5 × 1024, so 5.0 KiB, and 3221225472 are 3 × 1024³, so 3.0 GiB. handshakeAge is
  // already an age in seconds and is printed as it stands, whatever time is passed in.
  const conn::Connected full{.since = since,
                             .tunnel = "xturn0",
                             .relay = conn::RelayPath{2, 3, "udp"},
                             .handshakeAge = 12,
                             .rxBytes = 5120,
                             .txBytes = 3221225472};
  // 3725 s are 1 h, 2 min and 5 s; the line keeps hours and minutes and drops the 5 s.
  EXPECT_EQ(
      connview::detailsLine(full, "en", since + 3725),
      "connected since 04:00 (1 h 2 min) · call link 2 of 3, udp · handshake 12 s ago · ↓ 5.0 KiB ↑ 3.0 GiB");
  EXPECT_EQ(
      connview::detailsLine(full, "ru", since + 3725),
      "подключено с 04:00 (1 ч 2 мин) · ссылка звонка 2 из 3, udp · рукопожатие 12 с назад · ↓ 5,0 КиБ ↑ "
      "3,0 ГиБ");
  // Fresh, with nothing known yet of the relay path or a handshake.
  const conn::Connected fresh{.since = since, .tunnel = "xturn0", .rxBytes = 0, .txBytes = 148};
  // An unknown relay path drops its part together with the separator, whereas a missing handshake
  // is stated in words. A zero counter is still printed, and 0 and 148 stay whole bytes without a
  // decimal.
  EXPECT_EQ(connview::detailsLine(fresh, "en", since + 2),
            "connected since 04:00 (2 s) · no handshake yet · ↓ 0 B ↑ 148 B");
  EXPECT_EQ(connview::detailsLine(fresh, "ru", since + 2),
            "подключено с 04:00 (2 с) · рукопожатия ещё не было · ↓ 0 Б ↑ 148 Б");
}

// stateFor sees the word alone, not the connection's state. ManualWG counts as On just like
// Connected, while stopping, reconnecting and waiting for a network share Busy with the steps of a
// first connect.
TEST(Tray, IconStateOfEveryStatusWord) {
  const std::pair<std::string_view, tray::State> cases[] = {
      {status::Idle, tray::State::Off},
      {status::Starting, tray::State::Busy},
      {status::Auth, tray::State::Busy},
      {status::FreeTurn, tray::State::Busy},
      {status::DTLS, tray::State::Busy},
      {status::ManualWG, tray::State::On},
      {status::Connected, tray::State::On},
      {status::Stopping, tray::State::Busy},
      {status::Error, tray::State::Failed},
      {status::Reconnecting, tray::State::Busy},
      {status::WaitingForNetwork, tray::State::Busy},
  };
  for (const auto& [word, state] : cases) EXPECT_EQ(tray::stateFor(word), state) << word;
}

// noticeFor judges a pair of successive words, so the same new word can give different results:
// Idle after Connected is Disconnected, but Idle after Stopping or Error gives no notice.
TEST(Tray, NotificationsForTheMovesThatMatter) {
  using tray::Notice;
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray::noticeFor(c.from, c.to), c.notice) << c.from << " -> " << c.to;
  }
}

}  // namespace
