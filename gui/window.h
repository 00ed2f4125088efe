#pragma once
// The panel's one window: sign-in fields, the cache-tunnel choice, the interface language,
// Connect and Disconnect, the status line and the engine's log. It owns the link to the engine (its
// own child, or the engine service when one runs) and keeps the user's values in the preferences
// and the password in the credential store.
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/connstate.h"
#include "enginelink.h"
#include "keylist.h"
#include "runner.h"
#include "theme.h"
#include "tray.h"

class QApplication;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QToolButton;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSettings;
class QTimer;

namespace gui {

// Names both the preferences and the credential-store entry.
inline constexpr char kAppId[] = "com.zepra.tunlet";
// The log view keeps this many bytes of the most recent output.
inline constexpr size_t kLogCap = 40000;

// Runs `fn` once on the interface thread, later and without waiting. An empty `fn` is ignored.
void ui(std::function<void()> fn);

// The last `cap` bytes of `text`, moved forward past any partial UTF-8 sequence at the cut.
std::string keepTail(std::string text, size_t cap);

// How many of the latest output lines are kept to explain a failure.
inline constexpr size_t kRecentLines = 40;

class Window : public QWidget {
 public:
  // With `useTray` and a tray on the desktop, the window lives on in the tray when it is closed.
  explicit Window(runner::ImageProvider image, QWidget* parent = nullptr, bool useTray = true);
  ~Window() override;

  void applyLanguage(const std::string& code);
  void setRunning(bool running);
  // Shows one more log line at once (after any lines still waiting for the next batch).
  void appendLog(const std::string& line);
  // Moves the lines that arrived from the runner into the view.
  void flushLog();

  // Writes the log view's text to `path` (mode 0600), the user's private details replaced by
  // placeholders unless "include private details" is ticked.
  ::Status saveLogTo(const std::string& path);
  // Shows, restores and raises the window: for the tray and a second start of the panel.
  void bringForward();
  // Asked before Quit disconnects a running tunnel; a question box unless a test replaces it.
  void setQuitConfirmation(std::function<bool()> confirm) { confirmQuit_ = std::move(confirm); }
  // Quit from the tray menu: with the panel's own engine it asks when connected and stops the
  // engine; a connection of the engine service stays up. Then it ends the program.
  void quit();
  // The start of a log-in session ("Connect when I log in"): the window stays in the tray (shown
  // only when the desktop has none), and the panel connects unless a connection is under way.
  void startAtLogin();

  const std::string& language() const { return lang_; }
  // The tray, or null when the desktop offers none (or it was not asked for).
  tray::Tray* trayIcon() const { return tray_; }
  // The notifications sent so far, as their texts.
  const std::vector<std::string>& notices() const { return notices_; }
  enginelink::EngineLink& engine() { return *runner_; }
  // The view's text as bytes, exactly what the cap applies to.
  const std::string& logText() const { return logText_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildWidgets();
  void layOut();
  void loadFields();
  // Returns a warning for the user when the password could not be stored.
  std::optional<std::string> saveFields();
  void languageChosen(const QString& text);
  void onConnect();
  void onDisconnect();
  void showStatus(const std::string& s);
  void showDetail();
  // Why the last connection failed, in the window's language.
  std::string failureReason() const;
  void showProtection(bool on);
  void onSaveLog();
  void sendNotice(tray::Notice notice);
  // Sends the notification that has fallen due, and looks again when the next one may.
  void checkNotices();
  void scheduleNoticeCheck();
  void queueStatus(const std::string& s);
  void queueLine(const std::string& line);
  void clearLog();
  void appendText(const std::string& added);
  // Whether the log view follows new lines is the reader's choice, made by scrolling: at the end it
  // follows, through any later change of the view's height or width.
  void watchLogScroll();
  void joinWorkers();
  // Asks the engine for the account's keys in the background; the picker shows them.
  void refreshKeys();
  void showKeys(std::vector<keylist::Key> keys);
  void fillKeyPicker();
  void keyPicked(int index);
  // In the log: the engine runs as the panel's child, with the panel's rights.
  void noteChildMode();
  // What the engine link reports goes to this window.
  enginelink::Listener engineListener();
  // While the panel runs its own engine and nothing runs, a service that appears takes over.
  void watchForService();
  // "Connect when I log in" and "Reconnect after a restart".
  void buildStayConnected();
  void connectAtLoginToggled(bool on);
  // At a log-in start, once the service has told its state: connect when nothing is under way.
  void connectIfIdle(const std::string& status);

  std::string lang_;
  std::string status_;
  std::unique_ptr<QSettings> prefs_;
  std::optional<QString> storedPassword_;  // what the credential store is known to hold

  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* key_ = nullptr;
  QComboBox* keyPicker_ = nullptr;  // the account's keys; its row shows once there are some
  std::vector<keylist::Key> keys_;
  QLineEdit* api_ = nullptr;
  QCheckBox* cacheTunnel_ = nullptr;
  QCheckBox* keepIPv6_ = nullptr;
  QCheckBox* lanDNS_ = nullptr;
  QCheckBox* strict_ = nullptr;
  QCheckBox* connectAtLogin_ = nullptr;
  QCheckBox* reconnectAfterRestart_ = nullptr;
  bool connectWhenIdle_ = false;  // a log-in start waits for the service's first state
  QLabel* statusValue_ = nullptr;
  QLabel* protected_ = nullptr;     // beside the status while the engine's leak protection is on
  QLabel* statusDetail_ = nullptr;  // what is being done, why it reconnects, or why it failed
  QLabel* statusMore_ = nullptr;    // the details of a connection that is up, in one line
  QToolButton* showLog_ = nullptr;  // folds the log view away and back
  QLabel* statusCaption_ = nullptr;
  QLabel* logHint_ = nullptr;
  QLabel* languageCaption_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* saveLog_ = nullptr;
  QCheckBox* includePrivate_ = nullptr;  // for Save log…; off at every start
  QFormLayout* form_ = nullptr;
  QButtonGroup* langGroup_ = nullptr;
  QRadioButton* langRU_ = nullptr;
  QRadioButton* langEN_ = nullptr;

  // Engine output arrives far faster than a text view can redraw: lines wait here and reach the
  // view in one batch per timer tick.
  std::mutex queueMu_;
  std::deque<std::string> queued_;
  size_t queuedBytes_ = 0;
  bool flushScheduled_ = false;
  std::string logText_;
  bool followLog_ = true;    // the reader left the log at its end
  bool editingLog_ = false;  // the view moves because the panel changes it, not the reader
  // Likewise a burst of status reports costs one label update: only the latest is shown.
  std::string pendingStatus_;
  bool statusScheduled_ = false;  // guarded by queueMu_ like pendingStatus_
  // Also guarded by queueMu_ and kept in the order the runner reports: the notifications that wait
  // for their state to last and the latest state the engine published.
  tray::NoticeGate noticeGate_;
  QTimer* noticeTimer_ = nullptr;
  std::optional<conn::State> pendingState_;

  std::optional<conn::State> state_;  // the state the status shows; interface thread
  tray::Tray* tray_ = nullptr;
  std::vector<std::string> notices_;
  std::function<bool()> confirmQuit_;
  bool quitting_ = false;
  runner::ImageProvider image_;  // the panel's own engine, for as long as no service runs

  std::thread startWorker_;
  std::thread stopWorker_;
  std::thread keysWorker_;
  std::atomic<bool> keysBusy_{false};
  // Declared last so it goes first: its threads call back into the members above.
  std::unique_ptr<enginelink::EngineLink> runner_;
};

}  // namespace gui
