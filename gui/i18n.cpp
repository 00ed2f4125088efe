#include "i18n.h"

#include "base/strings.h"
#include "status.h"

namespace i18n {
namespace {

const Locale english{
    .WindowTitle = "Zepra Tunlet",
    .Login = "Login",
    .Password = "Password",
    .Key = "Key",
    .API = "API",
    .Connect = "Connect",
    .Disconnect = "Disconnect",
    .Status = "Status",
    .LogHint = "Log (DTLS established = tunnel path ready)",
    .Language = "Language",
    .LangEN = "English",
    .LangRU = "Russian",
    .CacheTunnel = "Cache tunnel (reconnect from cache only)",
    .StatusIdle = "Idle",
    .StatusStarting = "Starting…",
    .StatusAuth = "Authenticating…",
    .StatusFreeTurn = "Starting free-turn…",
    .StatusDTLS = "DTLS established",
    .StatusConnected = "Connected",
    .StatusManualWG = "DTLS up — import WireGuard.conf manually",
    .StatusStopping = "Stopping…",
    .StatusError = "Error",
    .StatusReconnecting = "Reconnecting…",
    .StatusNoHandshake = "No handshake",
    .StatusWaitingNetwork = "Waiting for network",
};

const Locale russian{
    .WindowTitle = "Zepra Tunlet",
    .Login = "Логин",
    .Password = "Пароль",
    .Key = "Ключ",
    .API = "API",
    .Connect = "Подключить",
    .Disconnect = "Отключить",
    .Status = "Статус",
    .LogHint = "Лог (DTLS established = туннель готов)",
    .Language = "Язык",
    .LangEN = "English",
    .LangRU = "Русский",
    .CacheTunnel = "Кэш-туннель (только из кэша, без логина)",
    .StatusIdle = "Ожидание",
    .StatusStarting = "Запуск…",
    .StatusAuth = "Авторизация…",
    .StatusFreeTurn = "Запуск free-turn…",
    .StatusDTLS = "DTLS установлен",
    .StatusConnected = "Подключено",
    .StatusManualWG = "DTLS готов — импортируйте WireGuard.conf вручную",
    .StatusStopping = "Остановка…",
    .StatusError = "Ошибка",
    .StatusReconnecting = "Переподключение…",
    .StatusNoHandshake = "Нет рукопожатия",
    .StatusWaitingNetwork = "Ожидание сети",
};

}  // namespace

const Locale& locale(std::string_view lang) { return lang == "ru" ? russian : english; }

std::string parseLang(std::string_view s) {
  std::string v = str::toLower(str::trim(s));
  if (v == "ru" || v == "rus" || v == "russian" || v == "русский") return "ru";
  return "en";
}

std::string displayStatus(std::string_view s, std::string_view lang) {
  const Locale& L = locale(lang);
  const struct {
    std::string_view word;
    const char* text;
  } table[] = {
      {status::Idle, L.StatusIdle},         {status::Starting, L.StatusStarting},
      {status::Auth, L.StatusAuth},         {status::FreeTurn, L.StatusFreeTurn},
      {status::DTLS, L.StatusDTLS},         {status::ManualWG, L.StatusManualWG},
      {status::Connected, L.StatusConnected}, {status::Stopping, L.StatusStopping},
      {status::Error, L.StatusError},
      {status::Reconnecting, L.StatusReconnecting},
      {status::NoHandshake, L.StatusNoHandshake},
      {status::WaitingForNetwork, L.StatusWaitingNetwork},
  };
  for (const auto& row : table) {
    if (row.word == s) return row.text;
  }
  return std::string(s);
}

}  // namespace i18n
