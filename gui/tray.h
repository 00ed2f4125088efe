#pragma once
// The panel's presence in the desktop's tray: one icon whose colour says how the connection is, a
// menu (Connect, Disconnect, Show window, Quit) and a notification when the connection changes
// without the user looking at the window. The rules that decide icon and notification are pure
// functions here, so they can be checked without any tray.
#include <QIcon>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tray {

enum class State { Off, Busy, On, Failed };

// Idle: Off; Connected and the manual-import word: On; Error: Failed; every step in between, the
// reconnecting words and any text that is not a status word: Busy.
State stateFor(std::string_view status);

enum class Notice { Connected, Disconnected, Reconnecting, Failed };

// The notification for the move from `previous` to `next`, both canonical status words in the order
// the runner reported them. A move the user asked for (through "Stopping…") gives none, and so does
// a status reported again.
std::optional<Notice> noticeFor(std::string_view previous, std::string_view next);

// Notifications only for states that last. A status is told once it has held for `settle`: a relay
// blip of a fraction of a second tells nothing, and coming back to the state told last tells
// nothing either. Which move deserves which notice is noticeFor's; the caller gives the time.
class NoticeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSettle{2000};

  explicit NoticeGate(std::chrono::milliseconds settle = kSettle) : settle_(settle) {}

  // The status the runner reported at `now` (canonical status words, in the order reported).
  void report(std::string_view status, Clock::time_point now);
  // The notice that is due at `now`, once; nothing when none is.
  std::optional<Notice> due(Clock::time_point now);
  // When a notice may fall due; nothing while none waits.
  std::optional<Clock::time_point> nextCheck() const;

 private:
  std::chrono::milliseconds settle_;
  std::string current_;  // the latest status reported
  std::string told_;     // the status that stands as told: the last notified, or settled silently
  std::optional<Notice> pending_;
  std::optional<Clock::time_point> since_;  // when current_ began, while it is not yet settled
};

// The emblem of the panel with the sign of `state` in its colour; also the window's icon (State::Off).
QIcon icon(State state);
// The colour that marks `state` on the emblem.
QColor colourOf(State state);

// What the window hands the tray: its actions and their texts.
struct Actions {
  std::function<void()> connect;
  std::function<void()> disconnect;
  std::function<void()> showWindow;
  std::function<void()> quit;
};

class Tray : public QObject {
 public:
  Tray(Actions actions, QObject* parent);
  ~Tray() override;

  void setTexts(const std::string& connect, const std::string& disconnect, const std::string& showWindow,
                const std::string& quit);
  // The icon and tooltip for the status word, shown as `display` in the window's language.
  void setStatus(std::string_view status, const std::string& display);
  // Connect is offered while idle, Disconnect while running.
  void setRunning(bool running);
  void notify(const std::string& title, const std::string& body, State state);

  State state() const { return state_; }
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  QAction* connectAction() const { return connect_; }
  QAction* disconnectAction() const { return disconnect_; }
  QAction* showAction() const { return show_; }
  QAction* quitAction() const { return quit_; }

 private:
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* connect_ = nullptr;
  QAction* disconnect_ = nullptr;
  QAction* show_ = nullptr;
  QAction* quit_ = nullptr;
  State state_ = State::Off;
};

}  // namespace tray
