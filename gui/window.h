#pragma once
// The panel's one window: sign-in fields, the cache-tunnel choice, the interface language,
// Connect and Disconnect, the status line and the engine's log. It owns the Runner and keeps the
// user's values in the preferences and the password in the credential store.
#include <QPointer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"

class QApplication;
class QButtonGroup;
class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSettings;

namespace gui {

// Names both the preferences and the credential-store entry.
inline constexpr char kAppId[] = "com.zepra.tunlet";
// The log view keeps this many bytes of the most recent output.
inline constexpr size_t kLogCap = 40000;

// Runs `fn` once on the interface thread, later and without waiting. An empty `fn` is ignored.
void ui(std::function<void()> fn);

// The built-in dark look, the same whatever the system appearance.
void applyDarkTheme(QApplication& app);

// The last `cap` bytes of `text`, moved forward past any partial UTF-8 sequence at the cut.
std::string keepTail(std::string text, size_t cap);

class Window : public QWidget {
 public:
  explicit Window(runner::ImageProvider image, QWidget* parent = nullptr);
  ~Window() override;

  void applyLanguage(const std::string& code);
  void setRunning(bool running);
  // Shows one more log line at once (after any lines still waiting for the next batch).
  void appendLog(const std::string& line);
  // Moves the lines that arrived from the runner into the view.
  void flushLog();

  const std::string& language() const { return lang_; }
  runner::Runner& engine() { return *runner_; }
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
  void queueStatus(const std::string& s);
  void queueLine(const std::string& line);
  void clearLog();
  void appendText(const std::string& added);
  void joinWorkers();

  std::string lang_;
  std::string status_;
  std::unique_ptr<QSettings> prefs_;
  std::optional<QString> storedPassword_;  // what the credential store is known to hold

  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* key_ = nullptr;
  QLineEdit* api_ = nullptr;
  QCheckBox* cacheTunnel_ = nullptr;
  QLabel* statusValue_ = nullptr;
  QLabel* statusCaption_ = nullptr;
  QLabel* logHint_ = nullptr;
  QLabel* languageCaption_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPushButton* disconnect_ = nullptr;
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
  // Likewise a burst of status reports costs one label update: only the latest is shown.
  std::string pendingStatus_;
  bool statusScheduled_ = false;  // guarded by queueMu_ like pendingStatus_

  std::thread startWorker_;
  std::thread stopWorker_;
  // Declared last so it goes first: its threads call back into the members above.
  std::unique_ptr<runner::Runner> runner_;
};

}  // namespace gui
