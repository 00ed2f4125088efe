/*
 * Holds the panel's texts as two constant tables and serves them by language code. Input in looser
 * form is first reduced to "en" or "ru", by parseLang for language names and by fromSystem for
 * system tags; locale then turns the code into a table. displayStatus goes through locale too, to
 * show a status word in the chosen language. Nothing here changes after start-up, so the functions
 * share no mutable state and need no order of calls.
 */
#include "i18n.h"

#include "base/strings.h"
#include "status.h"

namespace i18n {
namespace {

// Designated initializers must follow the order of the fields in Locale, or the compiler rejects
// them. A field left out still compiles and becomes a null pointer, from which callers such as
// displayStatus must not build a string; so a new field needs its text both here and in russian.
// Adjacent literals are joined with nothing between them, which is why each piece of a split text
// ends in its own blank.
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
    .KeepIPv6 = "Keep IPv6 outside",
    .KeepIPv6Hint = "IPv6 is blocked while connected. Check this to let it bypass the tunnel, unprotected.",
    .StrictMode = "Strict mode",
    .StrictModeHint =
        "While connected, block everything outside the tunnel except the relay, DNS, DHCP and "
        "the local network.",
    .LanDNS = "DNS from the local network",
    .LanDNSHint =
        "Names are resolved through the tunnel when the key names DNS servers. Check this to ask the "
        "local network's DNS server instead (it then sees every name).",
    .Protected = "Protected",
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
    .StatusWaitingNetwork = "Waiting for network",
    .ReasonWrongPassword = "Wrong login or password.",
    .ReasonPasswordNeeded = "Enter the password: there is no saved session to sign in with.",
    .ReasonPanelUnreachable = "The panel cannot be reached: check the network and the API address.",
    .ReasonNoSuchKey = "There is no key of that name: check the Key field.",
    .ReasonNotPermitted = "Not permitted: connecting needs administrator rights.",
    .ReasonRelayNotReady = "The relay client (free-turn) did not get ready in time.",
    .ReasonWireGuardMissing = "The WireGuard tools are missing: install wireguard-tools.",
    .SaveLog = "Save log…",
    .SaveLogFailed = "The log was not saved",
    .KeyList = "Account keys",
    .KeyChoose = "Choose a key…",
    .KeyFrozen = "frozen",
    .IncludePrivate = "Include private details",
    .IncludePrivateHint =
        "Unticked, the saved log shows placeholders instead of the login, key names, tokens "
        "and addresses.",
    .ShowWindow = "Show window",
    .Quit = "Quit",
    .QuitConfirm = "Quit and disconnect the tunnel?",
    .NoticeConnected = "The tunnel is connected.",
    .NoticeDisconnected = "The tunnel went down by itself.",
    .NoticeReconnecting = "The connection was lost; reconnecting…",
    .NoticeFailed = "Could not connect.",
    .ChildModeNote =
        "No Zepra Tunlet service runs on this computer: the engine will run as this panel's child, "
        "with the panel's own rights (routes and WireGuard need root).",
    .StartServiceHint =
        "To connect without root rights, start the service (sudo systemctl start zepra-tunlet) or install "
        "the package; the panel switches to it as soon as it runs.",
    .ConnectAtLogin = "Connect when I log in",
    .ConnectAtLoginHint = "The panel starts with your session, in the tray, and connects.",
    .ConnectAtLoginFailed = "Connect when I log in could not be changed:",
    .ReconnectAfterRestart = "Reconnect after a restart",
    .ReconnectAfterRestartHint =
        "The service brings the connection back when the computer starts again, from "
        "its caches, without the password. A disconnect cancels it.",
};

// LogHint keeps "DTLS established" in English although StatusDTLS translates it, because the hint
// explains wording found in the log. Cyrillic letters take two bytes each in UTF-8, so the byte
// length of a text here is not its number of letters.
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
    .KeepIPv6 = "IPv6 вне туннеля",
    .KeepIPv6Hint =
        "Пока туннель подключён, IPv6 заблокирован. Отметьте, чтобы пускать его мимо туннеля, без "
        "защиты.",
    .StrictMode = "Строгий режим",
    .StrictModeHint =
        "Пока туннель подключён, блокировать всё вне туннеля, кроме ретранслятора, DNS, DHCP и "
        "локальной сети.",
    .LanDNS = "DNS локальной сети",
    .LanDNSHint =
        "Если в ключе указаны DNS-серверы, имена разрешаются через туннель. Отметьте, чтобы "
        "спрашивать DNS-сервер локальной сети (он тогда видит все имена).",
    .Protected = "Защищено",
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
    .StatusWaitingNetwork = "Ожидание сети",
    .ReasonWrongPassword = "Неверный логин или пароль.",
    .ReasonPasswordNeeded = "Введите пароль: сохранённого входа нет.",
    .ReasonPanelUnreachable = "Панель недоступна: проверьте сеть и адрес API.",
    .ReasonNoSuchKey = "Ключа с таким именем нет: проверьте поле «Ключ».",
    .ReasonNotPermitted = "Нет прав: для подключения нужны права администратора.",
    .ReasonRelayNotReady = "Клиент ретранслятора (free-turn) не успел запуститься.",
    .ReasonWireGuardMissing = "Не найдены инструменты WireGuard: установите wireguard-tools.",
    .SaveLog = "Сохранить лог…",
    .SaveLogFailed = "Лог не сохранён",
    .KeyList = "Ключи аккаунта",
    .KeyChoose = "Выберите ключ…",
    .KeyFrozen = "заморожен",
    .IncludePrivate = "С личными данными",
    .IncludePrivateHint =
        "Без отметки в сохранённом логе вместо логина, имён ключей, токенов и адресов стоят "
        "метки.",
    .ShowWindow = "Показать окно",
    .Quit = "Выход",
    .QuitConfirm = "Выйти и отключить туннель?",
    .NoticeConnected = "Туннель подключён.",
    .NoticeDisconnected = "Туннель отключился сам.",
    .NoticeReconnecting = "Связь потеряна, переподключение…",
    .NoticeFailed = "Не удалось подключиться.",
    .ChildModeNote =
        "Служба Zepra Tunlet на этом компьютере не запущена: панель запустит движок сама, "
        "с правами самой панели (маршрутам и WireGuard нужны права root).",
    .StartServiceHint =
        "Чтобы подключаться без прав root, запустите службу (sudo systemctl start zepra-tunlet) или "
        "установите пакет: панель перейдёт на неё, как только она заработает.",
    .ConnectAtLogin = "Подключать при входе",
    .ConnectAtLoginHint = "Панель запускается вместе с сеансом, в трее, и подключается.",
    .ConnectAtLoginFailed = "Не удалось изменить подключение при входе:",
    .ReconnectAfterRestart = "Подключать после перезагрузки",
    .ReconnectAfterRestartHint =
        "Служба восстановит подключение после перезагрузки компьютера из своего "
        "кэша, без пароля. Отключение отменяет это.",
};

}  // namespace

// The reference is to a table that lives as long as the program, so a caller may keep it, or the
// pointers in it, without copying.
const Locale& locale(std::string_view lang) {
  // The comparison is exact: "RU" or "ru-RU" would get English here, so such input must pass
  // through parseLang or fromSystem first.
  return lang == "ru" ? russian : english;
}

// Knows names, not tags: " Russian " is trimmed and lowered to "russian" and gives "ru", while
// "ru-RU" equals none of the spellings and gives "en".
std::string parseLang(std::string_view s) {
  std::string v = str::toLower(str::trim(s));
  if (v == "ru" || v == "rus" || v == "russian" || v == "русский") return "ru";
  // "english" and a misspelt word both end here, so the caller cannot tell a chosen English from
  // the fallback.
  return "en";
}

std::string fromSystem(std::string_view uiLanguage) {
  const std::string tag = str::toLower(str::trim(uiLanguage));
  // Cuts at the first separator: "ru_RU.UTF-8" has been lowered to "ru_ru.utf-8", its first
  // separator is at index 2, and "ru" remains. Without a separator find_first_of returns npos and
  // substr keeps the whole tag; an empty tag stays empty.
  const std::string language = tag.substr(0, tag.find_first_of("-_.@"));
  // Comparing the whole language part, not a prefix, keeps out other languages whose codes begin
  // alike, such as "rue".
  return language == "ru" ? "ru" : "en";
}

std::string displayStatus(std::string_view s, std::string_view lang) {
  const Locale& L = locale(lang);
  // Built on each call because the second column depends on lang; the rows hold only views and
  // pointers, so no text is copied. A new status word needs a row here as well as a field in
  // Locale, or it is shown untranslated.
  const struct {
    std::string_view word;
    const char* text;
  } table[] = {
      {status::Idle, L.StatusIdle},
      {status::Starting, L.StatusStarting},
      {status::Auth, L.StatusAuth},
      {status::FreeTurn, L.StatusFreeTurn},
      {status::DTLS, L.StatusDTLS},
      {status::ManualWG, L.StatusManualWG},
      {status::Connected, L.StatusConnected},
      {status::Stopping, L.StatusStopping},
      {status::Error, L.StatusError},
      {status::Reconnecting, L.StatusReconnecting},
      {status::WaitingForNetwork, L.StatusWaitingNetwork},
  };
  for (const auto& row : table) {
    if (row.word == s) return row.text;
  }
  // Returned as an owned copy, since s is only a view of the caller's text.
  return std::string(s);
}

}  // namespace i18n
