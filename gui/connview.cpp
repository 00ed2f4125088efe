/*
 * Turns a connection state into the short texts of the window, without keeping anything between
 * calls. Each public function visits the state or reads its fields, takes its wording from one of
 * two constant tables picked by language, and fills the patterns through format(). Times come in
 * as Unix seconds together with the caller's "now", so apart from the local time zone the result
 * depends on the arguments alone. Sentences shared with the rest of the panel come from i18n.h,
 * the others from the tables here.
 */
#include "connview.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "i18n.h"
#include "status.h"

namespace connview {
namespace {

// The texts of this view that the status words and reasons of i18n.h do not cover.
struct Texts {
  std::array<const char*, 6> phases;  // in the order of conn::Phase
  // The patterns reach snprintf through a pointer, so the compiler cannot match them to their
  // arguments. Every translation must keep the same conversions in the same order: %lld for long
  // long, %d for int, %s for a C string.
  const char* attempt;                // "attempt %lld"
  const char* nextTry;                // "next try in %s"
  const char* since;                  // "connected since %s"
  const char* relay;                  // "call link %d of %d"
  const char* handshake;              // "handshake %s ago"
  const char* noHandshake;
  const char* traffic;  // "↓ %s ↑ %s"
  const char* seconds;  // "%lld s"
  const char* minutes;  // "%lld min"
  const char* hours;    // "%lld h %lld min"
  // Each unit is 1024 times the one before; bytes() indexes this array by the number of divisions
  // it made.
  std::array<const char*, 5> byteUnits;
  // Replaces the point that "%.1f" prints.
  char decimal;
  const char* relayClientUnavailable;
  const char* tunnelFailed;
  const char* protectionFailed;
  const char* invalidSettings;
  // The last resort of reason(), when the engine left no message either.
  const char* failedWithoutWords;
  // The reasons the engine gives for a reconnection or a wait, and how they read here.
  std::array<std::pair<const char*, const char*>, 8> reasons;
};

// Initialisers must follow the order of the fields. The arrays have fixed sizes, so an entry left
// out becomes a null pointer, which spokenReason() would then compare against: change the size and
// both tables together.
const Texts kEnglish{
    .phases = {"Preparing the connection", "Signing in to the panel", "Downloading the relay client",
               "Starting the relay client", "Waiting for the relay client to connect",
               "Bringing the tunnel up"},
    .attempt = "attempt %lld",
    .nextTry = "next try in %s",
    .since = "connected since %s",
    .relay = "call link %d of %d",
    .handshake = "handshake %s ago",
    .noHandshake = "no handshake yet",
    .traffic = "↓ %s ↑ %s",
    .seconds = "%lld s",
    .minutes = "%lld min",
    .hours = "%lld h %lld min",
    .byteUnits = {"B", "KiB", "MiB", "GiB", "TiB"},
    .decimal = '.',
    .relayClientUnavailable = "The relay client (free-turn) could not be downloaded or started.",
    .tunnelFailed = "The tunnel could not be brought up.",
    .protectionFailed = "The leak protection could not be put in place.",
    .invalidSettings = "The connection settings cannot work: check the API address and the options.",
    .failedWithoutWords = "The connection failed.",
    .reasons = {{{"relay exited", "the relay client stopped"},
                 {"path silent", "the path through the relay carried nothing back"},
                 {"no handshake", "no handshake through the relay"},
                 {"handshake lost", "the relay stopped answering"},
                 {"network changed", "the network changed"},
                 {"woke from a long sleep", "the computer woke from sleep"},
                 {"tunnel gone", "the tunnel interface disappeared"},
                 {"no network", "no network"}}},
};

// The left side of each reason stays in English, because it is matched against the engine's own
// wording; only the right side is translated.
const Texts kRussian{
    .phases = {"Подготовка подключения", "Вход в панель", "Загрузка клиента ретранслятора",
               "Запуск клиента ретранслятора", "Ожидание подключения ретранслятора", "Поднятие туннеля"},
    .attempt = "попытка %lld",
    .nextTry = "следующая через %s",
    .since = "подключено с %s",
    .relay = "ссылка звонка %d из %d",
    .handshake = "рукопожатие %s назад",
    .noHandshake = "рукопожатия ещё не было",
    .traffic = "↓ %s ↑ %s",
    .seconds = "%lld с",
    .minutes = "%lld мин",
    .hours = "%lld ч %lld мин",
    .byteUnits = {"Б", "КиБ", "МиБ", "ГиБ", "ТиБ"},
    .decimal = ',',
    .relayClientUnavailable = "Клиент ретранслятора (free-turn) не удалось загрузить или запустить.",
    .tunnelFailed = "Не удалось поднять туннель.",
    .protectionFailed = "Не удалось включить защиту от утечек.",
    .invalidSettings = "С такими настройками подключиться нельзя: проверьте адрес API и параметры.",
    .failedWithoutWords = "Подключение не удалось.",
    .reasons = {{{"relay exited", "клиент ретранслятора остановился"},
                 {"path silent", "путь через ретранслятор ничего не вернул"},
                 {"no handshake", "нет рукопожатия через ретранслятор"},
                 {"handshake lost", "ретранслятор перестал отвечать"},
                 {"network changed", "сеть сменилась"},
                 {"woke from a long sleep", "компьютер вышел из сна"},
                 {"tunnel gone", "интерфейс туннеля пропал"},
                 {"no network", "нет сети"}}},
};

// Any language that does not parse to "ru" gets the English table.
const Texts& texts(std::string_view lang) {
  return i18n::parseLang(lang) == "ru" ? kRussian : kEnglish;
}

template <class... Args>
std::string format(const char* pattern, Args... args) {
  // Longer results are cut at 255 bytes, still terminated. Arguments must be plain C values, hence
  // the c_str() calls at the callers; their temporaries live until the full expression ends.
  char out[256];
  std::snprintf(out, sizeof out, pattern, args...);
  return out;
}

std::string duration(int64_t seconds, const Texts& t) {
  // Widened to long long to match %lld on every platform. A negative span, such as a retry time
  // already past, counts as 0. Units are cut, not rounded: 59 gives "59 s", 125 gives "2 min",
  // 3725 gives "1 h 2 min".
  const long long s = seconds < 0 ? 0 : seconds;
  if (s >= 3600) return format(t.hours, s / 3600, s % 3600 / 60);
  if (s >= 60) return format(t.minutes, s / 60);
  return format(t.seconds, s);
}

// A reason the engine gave, in the window's language; one this panel does not know as it came.
std::string spokenReason(const std::string& reason, const Texts& t) {
  // The match is exact, so a reason reworded in the engine falls through and is shown
  // untranslated.
  for (const auto& [engine, shown] : t.reasons) {
    if (reason == engine) return shown;
  }
  return reason;
}

std::string localClock(int64_t unix) {
  std::time_t when = static_cast<std::time_t>(unix);
  std::tm local{};
  // A time that cannot be converted gives an empty clock text instead of reading an unfilled
  // struct.
  if (::localtime_r(&when, &local) == nullptr) return {};
  char out[32];
  std::strftime(out, sizeof out, "%H:%M", &local);
  return out;
}

// Merges several lambdas into one visitor. The using line puts their call operators into one
// overload set, and a state without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Takes no language: the result is one of the constants of status.h, whichever table the other
// texts use.
std::string statusWord(const conn::State& state) {
  return std::visit(Overload{
                        [](const conn::Idle&) { return std::string(status::Idle); },
                        [](const conn::Connecting& s) {
                          // There is no default label, so a compiler can warn when a new phase is
                          // not handled; the return after the switch covers a value outside the
                          // enumeration.
                          switch (s.phase) {
                            case conn::Phase::Preparing:
                              return std::string(status::Starting);
                            case conn::Phase::SigningIn:
                              return std::string(status::Auth);
                            case conn::Phase::DownloadingRelay:
                            case conn::Phase::StartingRelay:
                            case conn::Phase::WaitingForRelay:
                              return std::string(status::FreeTurn);
                            case conn::Phase::BringingUp:
                              return std::string(status::DTLS);
                          }
                          return std::string(status::Starting);
                        },
                        [](const conn::Connected& s) {
                          // An empty tunnel name marks a connection whose WireGuard side was left
                          // to the user.
                          return std::string(s.tunnel.empty() ? status::ManualWG : status::Connected);
                        },
                        [](const conn::Reconnecting&) { return std::string(status::Reconnecting); },
                        [](const conn::WaitingForNetwork&) { return std::string(status::WaitingForNetwork); },
                        [](const conn::Failed&) { return std::string(status::Error); },
                    },
                    state);
}

std::string reason(const conn::Failed& failed, std::string_view lang) {
  const i18n::Locale& L = i18n::locale(i18n::parseLang(lang));
  const Texts& t = texts(lang);
  // Causes with a sentence return at once. Only Other, or a value outside the enumeration, gets
  // past the switch to the engine's message, which is shown in whatever language it came.
  switch (failed.cause) {
    case conn::Cause::WrongCredentials:
      return L.ReasonWrongPassword;
    case conn::Cause::PasswordNeeded:
      return L.ReasonPasswordNeeded;
    case conn::Cause::PanelUnreachable:
      return L.ReasonPanelUnreachable;
    case conn::Cause::KeyNotFound:
      return L.ReasonNoSuchKey;
    case conn::Cause::WireGuardMissing:
      return L.ReasonWireGuardMissing;
    case conn::Cause::RelayClientUnavailable:
      return t.relayClientUnavailable;
    case conn::Cause::RelayNotReady:
      return L.ReasonRelayNotReady;
    case conn::Cause::TunnelFailed:
      return t.tunnelFailed;
    case conn::Cause::ProtectionFailed:
      return t.protectionFailed;
    case conn::Cause::NotPermitted:
      return L.ReasonNotPermitted;
    case conn::Cause::InvalidSettings:
      return t.invalidSettings;
    case conn::Cause::Other:
      break;
  }
  // The engine's message, its first line: the rest is advice for a terminal.
  std::string message = failed.error.substr(0, failed.error.find('\n'));
  // Empty both for a missing message and for one that begins with a line feed.
  return message.empty() ? t.failedWithoutWords : message;
}

std::string detailLine(const conn::State& state, std::string_view lang, int64_t now) {
  const Texts& t = texts(lang);
  return std::visit(
      Overload{
          [](const conn::Idle&) { return std::string(); },
          [&](const conn::Connecting& s) { return std::string(t.phases[static_cast<size_t>(s.phase)]); },
          [](const conn::Connected&) { return std::string(); },
          [&](const conn::Reconnecting& s) {
            // With "path silent", attempt 3 and nextTry 75 seconds ahead, the English line reads
            // "the path through the relay carried nothing back — attempt 3, next try in 1 min".
            std::string line = spokenReason(s.reason, t);
            // Zero means there is no attempt number to show; the dash is added only after a
            // reason.
            if (s.attempt > 0)
              line += (line.empty() ? "" : " — ") + format(t.attempt, static_cast<long long>(s.attempt));
            // nextTry is a point in time, not a delay, so now is subtracted; 0 leaves the part
            // out.
            if (s.nextTry > 0) line += ", " + format(t.nextTry, duration(s.nextTry - now, t).c_str());
            return line;
          },
          [&](const conn::WaitingForNetwork& s) { return spokenReason(s.reason, t); },
          [&](const conn::Failed& s) { return reason(s, lang); },
      },
      state);
}

std::string bytes(uint64_t count, std::string_view lang) {
  const Texts& t = texts(lang);
  // Below 1024 the count is exact, so it is printed whole, without a decimal.
  if (count < 1024) return std::to_string(count) + " " + t.byteUnits[0];
  double value = static_cast<double>(count);
  size_t unit = 0;
  // Stops at the last unit, so the index stays in range and huge counts simply grow: 5120 TiB
  // prints as "5120.0 TiB". A count of 1536 takes one division and gives "1.5 KiB".
  while (value >= 1024 && unit + 1 < t.byteUnits.size()) {
    value /= 1024;
    ++unit;
  }
  std::string number = format("%.1f", value);
  // Only the one separator is swapped, giving "1,5" in Russian.
  for (char& c : number) {
    if (c == '.') c = t.decimal;
  }
  return number + " " + t.byteUnits[unit];
}

std::string detailsLine(const conn::Connected& c, std::string_view lang, int64_t now) {
  const Texts& t = texts(lang);
  std::string line;
  // Puts the separator between parts only, so an omitted part leaves no stray dot.
  auto add = [&line](const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line += " · ";
    line += part;
  };
  // A start time of 0 counts as not known and drops the part; otherwise both the clock time and
  // the elapsed time are shown.
  if (c.since > 0)
    add(format(t.since, localClock(c.since).c_str()) + " (" + duration(now - c.since, t) + ")");
  // The presence test must come first, as the fields are read through c.relay; a path with no
  // links is left out too.
  if (c.relay && c.relay->links > 0) {
    std::string relay = format(t.relay, c.relay->link, c.relay->links);
    if (!c.relay->transport.empty()) relay += ", " + c.relay->transport;
    add(relay);
  }
  // An absent age means no handshake so far, which differs from an age of 0, shown as "0 s".
  add(c.handshakeAge ? format(t.handshake, duration(*c.handshakeAge, t).c_str())
                     : std::string(t.noHandshake));
  // Received bytes go with the down arrow and sent bytes with the up arrow. This part is added
  // unconditionally, even when both are zero.
  add(format(t.traffic, bytes(c.rxBytes, lang).c_str(), bytes(c.txBytes, lang).c_str()));
  return line;
}

}  // namespace connview
