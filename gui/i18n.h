#pragma once
// The panel's two languages. Texts are UTF-8; the window turns them into QStrings.
#include <string>
#include <string_view>

namespace i18n {

struct Locale {
  const char* WindowTitle;
  const char* Login;
  const char* Password;
  const char* Key;
  const char* API;
  const char* Connect;
  const char* Disconnect;
  const char* Status;
  const char* LogHint;
  const char* Language;
  const char* LangEN;
  const char* LangRU;
  const char* CacheTunnel;
  // The two leak-protection choices, and the word beside the status while protection is on.
  const char* KeepIPv6;
  const char* KeepIPv6Hint;
  const char* StrictMode;
  const char* StrictModeHint;
  const char* LanDNS;
  const char* LanDNSHint;
  const char* Protected;
  const char* StatusIdle;
  const char* StatusStarting;
  const char* StatusAuth;
  const char* StatusFreeTurn;
  const char* StatusDTLS;
  const char* StatusConnected;
  const char* StatusManualWG;
  const char* StatusStopping;
  const char* StatusError;
  const char* StatusReconnecting;
  const char* StatusWaitingNetwork;
  // Why a run failed, for the common causes (shown under "Error").
  const char* ReasonWrongPassword;
  const char* ReasonPasswordNeeded;
  const char* ReasonPanelUnreachable;
  const char* ReasonNoSuchKey;
  const char* ReasonNotPermitted;
  const char* ReasonRelayNotReady;
  const char* ReasonWireGuardMissing;
  // The log view's action, the tray menu and its notifications.
  const char* SaveLog;
  const char* SaveLogFailed;
  const char* KeyList;
  const char* KeyChoose;
  const char* KeyFrozen;
  const char* IncludePrivate;
  const char* IncludePrivateHint;
  const char* ShowWindow;
  const char* Quit;
  const char* QuitConfirm;
  const char* NoticeConnected;
  const char* NoticeDisconnected;
  const char* NoticeReconnecting;
  const char* NoticeFailed;
  // In the log when no engine service runs and the panel starts the engine itself.
  const char* ChildModeNote;
  const char* StartServiceHint;  // to a user without root rights, after ChildModeNote
  // Staying connected: the panel at log-in, the service after a restart of the machine.
  const char* ConnectAtLogin;
  const char* ConnectAtLoginHint;
  const char* ConnectAtLoginFailed;  // in the log, followed by the reason
  const char* ReconnectAfterRestart;
  const char* ReconnectAfterRestartHint;
};

// The record of `lang` ("en" or "ru"); any other code gets the English one.
const Locale& locale(std::string_view lang);

// "ru", "rus", "russian" and "русский" in any letter case and with surrounding blanks give "ru";
// everything else, the empty text too, gives "en".
std::string parseLang(std::string_view s);

// The language of a first start, from the system's first interface language as a BCP 47 tag or a
// locale name ("ru-RU", "ru_RU.UTF-8", "en-GB"): "ru" for Russian, "en" for everything else.
std::string fromSystem(std::string_view uiLanguage);

// How a status word reads in `lang`; a text that is not one of the status words is shown as it is.
std::string displayStatus(std::string_view status, std::string_view lang);

}  // namespace i18n
