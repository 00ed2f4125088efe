#include "window.h"

#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "autostart.h"
#include "base/files.h"
#include "base/guard.h"
#include "base/settings.h"
#include "connview.h"
#include "i18n.h"
#include "keychain.h"
#include "redact.h"
#include "servicelink.h"
#include "status.h"

namespace gui {
namespace {

constexpr int kFlushMs = 40;
// Enough to follow a connection being made; the window keeps its 520 by 500 pixels.
constexpr int kLogRows = 8;
// How often a panel that runs its own engine looks for a service that has started since.
constexpr int kServiceWatchMs = 1000;

QString q(const char* utf8) {
  return QString::fromUtf8(utf8);
}
QString q(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
std::string s(const QString& text) {
  return text.toStdString();
}

// Engine output may hold any bytes; the view and the byte cap both need valid UTF-8.
std::string validUtf8(const std::string& line) {
  return q(line).toStdString();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* logToggleTip(std::string_view lang) {
  return lang == "ru" ? "Показать или скрыть лог" : "Show or hide the log";
}

// A language chosen (and so stored) before stays; a first start speaks the system's language.
std::string startLanguage(const QSettings& prefs) {
  if (prefs.contains("lang")) return i18n::parseLang(s(prefs.value("lang").toString()));
  const QStringList system = QLocale().uiLanguages();
  return i18n::fromSystem(system.isEmpty() ? std::string() : s(system.front()));
}

}  // namespace

void ui(std::function<void()> fn) {
  if (!fn || QCoreApplication::instance() == nullptr) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

std::string keepTail(std::string text, size_t cap) {
  if (text.size() <= cap) return text;
  size_t cut = text.size() - cap;
  // Never start the view inside a character: skip UTF-8 continuation bytes.
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
  return text;
}

Window::Window(runner::ImageProvider image, QWidget* parent, bool useTray)
    : QWidget(parent),
      status_(status::Idle),
      prefs_(std::make_unique<QSettings>(QString(kAppId))),
      noticeGate_() {
  noticeGate_.report(status::Idle, tray::NoticeGate::Clock::now());
  lang_ = startLanguage(*prefs_);
  setWindowTitle(q(i18n::locale(lang_).WindowTitle));
  setWindowIcon(tray::icon(tray::State::Off));
  resize(520, 500);
  buildWidgets();
  loadFields();
  if (useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new tray::Tray({.connect =
                                [this] {
                                  if (connect_->isEnabled()) onConnect();
                                },
                            .disconnect =
                                [this] {
                                  if (disconnect_->isEnabled()) onDisconnect();
                                },
                            .showWindow = [this] { bringForward(); },
                            .quit = [this] { quit(); }},
                           this);
  }

  image_ = image;
  runner_ = enginelink::choose(engineListener(), std::move(image));

  applyLanguage(lang_);
  layOut();
  if (runner_->kind() == enginelink::Kind::Child) noteChildMode();
  // The service keeps the list of the last sign-in; the panel's own engine is asked once it has
  // signed in (before, the panel may not even have unpacked it).
  if (runner_->kind() == enginelink::Kind::Service) refreshKeys();
  auto* watch = new QTimer(this);
  QObject::connect(watch, &QTimer::timeout, this, [this] { watchForService(); });
  watch->start(kServiceWatchMs);
}

enginelink::Listener Window::engineListener() {
  QPointer<Window> self(this);
  return {.status = [this](const std::string& st) { queueStatus(st); },
          .log = [this](const std::string& line) { queueLine(line); },
          .state =
              [this](const conn::State& state) {
                std::lock_guard lock(queueMu_);
                pendingState_ = state;
              },
          .running =
              [self](bool running) {
                ui([self, running] {
                  if (self) self->setRunning(running);
                });
              }};
}

void Window::watchForService() {
  // Only between connections: a running engine of the panel's own is never taken away.
  if (runner_->kind() != enginelink::Kind::Child || !connect_->isEnabled()) return;
  if (startWorker_.joinable() || stopWorker_.joinable() || keysBusy_) {
    // Workers that have finished are joined here; one still at work is waited for next time.
    if (keysBusy_) return;
    joinWorkers();
  }
  const std::string socket = servicelink::socketPath();
  if (!servicelink::present(socket)) return;
  if (keysWorker_.joinable()) keysWorker_.join();
  runner_ = std::make_unique<servicelink::ServiceLink>(socket, engineListener());
  refreshKeys();
}

void Window::refreshKeys() {
  if (keysBusy_.exchange(true)) return;
  if (keysWorker_.joinable()) keysWorker_.join();
  QPointer<Window> self(this);
  enginelink::EngineLink* engine = runner_.get();
  keysWorker_ = std::thread([this, self, engine] {
    auto thrown = guard::thrownBy([&] {
      auto keys = engine->ListKeys();
      // The window outlives this thread: its destructor joins it.
      keysBusy_ = false;
      // Without a list (a user outside the service's group, an older engine) the key is typed.
      if (!keys) return;
      ui([self, keys = std::move(*keys)]() mutable {
        if (self) self->showKeys(std::move(keys));
      });
    });
    if (!thrown) return;
    keysBusy_ = false;
    qWarning("listing the keys: unexpected failure: %s", thrown->c_str());
  });
}

void Window::showKeys(std::vector<keylist::Key> keys) {
  keys_ = std::move(keys);
  fillKeyPicker();
}

void Window::fillKeyPicker() {
  const i18n::Locale& L = i18n::locale(lang_);
  const QSignalBlocker quiet(keyPicker_);
  keyPicker_->clear();
  keyPicker_->setPlaceholderText(q(L.KeyChoose));
  auto* model = qobject_cast<QStandardItemModel*>(keyPicker_->model());
  for (const auto& key : keys_) {
    QString text = q(key.name);
    if (!key.vpnName.empty()) text += QStringLiteral(" — ") + q(key.vpnName);
    if (key.frozen) text += QStringLiteral(" (") + q(L.KeyFrozen) + QStringLiteral(")");
    keyPicker_->addItem(text, q(key.name));
    // A frozen key is shown, so the user knows it is there, but cannot be chosen.
    if (key.frozen && model != nullptr) model->item(keyPicker_->count() - 1)->setEnabled(false);
  }
  keyPicker_->setCurrentIndex(keyPicker_->findData(key_->text().trimmed()));
  form_->setRowVisible(keyPicker_, !keys_.empty());
}

void Window::keyPicked(int index) {
  const QString name = keyPicker_->itemData(index).toString();
  if (name.isEmpty()) return;
  key_->setText(name);
  // Kept as a typed key is: the next start connects with it.
  prefs_->setValue("key", name);
  prefs_->sync();
}

void Window::noteChildMode() {
  appendLog(i18n::locale(lang_).ChildModeNote);
  if (::geteuid() != 0) appendLog(i18n::locale(lang_).StartServiceHint);
}

Window::~Window() {
  joinWorkers();
  if (keysWorker_.joinable()) keysWorker_.join();
  runner_.reset();
}

void Window::buildWidgets() {
  login_ = new QLineEdit(this);
  login_->setObjectName("login");
  password_ = new QLineEdit(this);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  key_ = new QLineEdit(this);
  key_->setObjectName("key");
  keyPicker_ = new QComboBox(this);
  keyPicker_->setObjectName("keyPicker");
  api_ = new QLineEdit(this);
  api_->setObjectName("api");
  cacheTunnel_ = new QCheckBox(this);
  cacheTunnel_->setObjectName("cacheTunnel");
  keepIPv6_ = new QCheckBox(this);
  keepIPv6_->setObjectName("keepIPv6");
  strict_ = new QCheckBox(this);
  strict_->setObjectName("strict");
  lanDNS_ = new QCheckBox(this);
  lanDNS_->setObjectName("lanDNS");
  buildStayConnected();
  statusValue_ = new QLabel(this);
  statusValue_->setObjectName("statusValue");
  QFont bold = statusValue_->font();
  bold.setBold(true);
  statusValue_->setFont(bold);
  protected_ = new QLabel(this);
  protected_->setObjectName("protected");
  protected_->setFont(bold);
  protected_->hide();
  statusDetail_ = new QLabel(this);
  statusDetail_->setObjectName("statusDetail");
  statusDetail_->setWordWrap(true);
  statusDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusDetail_->setTextFormat(Qt::PlainText);
  // An engine text may hold a long word (a URL) that cannot wrap; it must not widen the window
  // past the screen. What the label cannot show is in its tooltip and in the log.
  statusDetail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusMore_ = new QLabel(this);
  statusMore_->setObjectName("statusMore");
  // One line where the window is wide enough; on a narrow one it wraps rather than being cut off.
  statusMore_->setWordWrap(true);
  statusMore_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusMore_->setTextFormat(Qt::PlainText);
  statusMore_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusMore_->hide();
  // The log is for when something needs looking into: it folds away, one click from view.
  showLog_ = new QToolButton(this);
  showLog_->setObjectName("showLog");
  showLog_->setCheckable(true);
  showLog_->setChecked(true);
  showLog_->setArrowType(Qt::DownArrow);
  QObject::connect(showLog_, &QToolButton::toggled, this, [this](bool shown) {
    log_->setVisible(shown);
    showLog_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
  });
  statusCaption_ = new QLabel(this);
  statusCaption_->setObjectName("statusCaption");
  logHint_ = new QLabel(this);
  logHint_->setObjectName("logHint");
  // It shares its row with the log's controls and gives way to them on a narrow window.
  logHint_->setWordWrap(true);
  languageCaption_ = new QLabel(this);
  languageCaption_->setObjectName("languageCaption");

  log_ = new QPlainTextEdit(this);
  log_->setObjectName("log");
  log_->setReadOnly(true);
  log_->setUndoRedoEnabled(false);
  // Reachable from the keyboard, to read and select the output without a mouse.
  log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  log_->setFocusPolicy(Qt::StrongFocus);
  log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const int frame = 2 * log_->frameWidth() + 2 * static_cast<int>(log_->document()->documentMargin());
  log_->setMinimumHeight(QFontMetrics(log_->font()).lineSpacing() * kLogRows + frame);
  watchLogScroll();

  connect_ = new QPushButton(this);
  connect_->setObjectName("connect");
  disconnect_ = new QPushButton(this);
  disconnect_->setObjectName("disconnect");
  disconnect_->setEnabled(false);
  saveLog_ = new QPushButton(this);
  saveLog_->setObjectName("saveLog");
  includePrivate_ = new QCheckBox(this);
  includePrivate_->setObjectName("includePrivate");
  form_ = new QFormLayout();

  langRU_ = new QRadioButton(this);
  langRU_->setObjectName("langRU");
  langEN_ = new QRadioButton(this);
  langEN_->setObjectName("langEN");
  langGroup_ = new QButtonGroup(this);
  langGroup_->setExclusive(true);  // one language is always chosen
  langGroup_->addButton(langRU_);
  langGroup_->addButton(langEN_);

  QObject::connect(langGroup_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton* b, bool on) {
    if (on) languageChosen(b->text());
  });
  // Stored at once, as the cache-tunnel choice is.
  for (auto [box, key] : {std::pair{cacheTunnel_, "cache_tunnel"}, std::pair{keepIPv6_, "keep_ipv6"},
                          std::pair{strict_, "strict"}, std::pair{lanDNS_, "lan_dns"}}) {
    QObject::connect(box, &QCheckBox::toggled, this, [this, key = key](bool on) {
      prefs_->setValue(key, on);
      prefs_->sync();
    });
  }
  QObject::connect(connect_, &QPushButton::clicked, this, [this] { onConnect(); });
  QObject::connect(disconnect_, &QPushButton::clicked, this, [this] { onDisconnect(); });
  QObject::connect(saveLog_, &QPushButton::clicked, this, [this] { onSaveLog(); });
  QObject::connect(keyPicker_, &QComboBox::activated, this, [this](int index) { keyPicked(index); });
  // A key typed by name is shown as chosen when the list has it, and as none chosen otherwise.
  QObject::connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) {
    keyPicker_->setCurrentIndex(keyPicker_->findData(text.trimmed()));
  });
  // Enter in any field connects, as the Connect button would.
  for (QLineEdit* field : {login_, password_, key_, api_}) {
    QObject::connect(field, &QLineEdit::returnPressed, this, [this] {
      if (connect_->isEnabled()) onConnect();
    });
  }
  // The log's focus frame is part of the frame, which is not redrawn for focus by itself.
  QObject::connect(qApp, &QApplication::focusChanged, log_, [this](QWidget* from, QWidget* to) {
    if (from == log_ || to == log_) log_->update();
  });
}

void Window::layOut() {
  auto* top = new QVBoxLayout();
  auto* langRow = new QHBoxLayout();
  langRow->addWidget(languageCaption_);
  langRow->addWidget(langRU_);
  langRow->addWidget(langEN_);
  langRow->addStretch(1);
  top->addLayout(langRow);
  top->addLayout(form_);
  top->addWidget(cacheTunnel_);
  // The protection and DNS choices share a row: the window keeps its size.
  auto* protectionRow = new QHBoxLayout();
  protectionRow->addWidget(keepIPv6_);
  protectionRow->addWidget(strict_);
  protectionRow->addWidget(lanDNS_);
  protectionRow->addStretch(1);
  top->addLayout(protectionRow);
  auto* stayRow = new QHBoxLayout();
  stayRow->addWidget(connectAtLogin_);
  stayRow->addWidget(reconnectAfterRestart_);
  stayRow->addStretch(1);
  top->addLayout(stayRow);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(connect_);
  buttons->addWidget(disconnect_);
  top->addLayout(buttons);
  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  top->addWidget(separator);
  top->addWidget(statusCaption_);
  auto* statusRow = new QHBoxLayout();
  statusRow->addWidget(statusValue_);
  statusRow->addWidget(protected_);
  statusRow->addStretch(1);
  top->addLayout(statusRow);
  top->addWidget(statusDetail_);
  top->addWidget(statusMore_);
  auto* logRow = new QHBoxLayout();
  logRow->addWidget(showLog_);
  logRow->addWidget(logHint_, 1);
  logRow->addWidget(includePrivate_);
  logRow->addWidget(saveLog_);
  top->addLayout(logRow);

  auto* outer = new QVBoxLayout(this);
  outer->addLayout(top);
  outer->addWidget(log_, 1);

  // The language row comes first for the keyboard as it does on the screen.
  QWidget* order[] = {langRU_,
                      langEN_,
                      login_,
                      password_,
                      key_,
                      keyPicker_,
                      api_,
                      cacheTunnel_,
                      keepIPv6_,
                      strict_,
                      lanDNS_,
                      connectAtLogin_,
                      reconnectAfterRestart_,
                      connect_,
                      disconnect_,
                      includePrivate_,
                      saveLog_,
                      log_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void Window::loadFields() {
  login_->setText(prefs_->value("login").toString());
  key_->setText(prefs_->value("key").toString());
  QString api = prefs_->value("api").toString().trimmed();
  api_->setText(api.isEmpty() ? q(settings::defaultAPIBase()) : api);
  cacheTunnel_->setChecked(prefs_->value("cache_tunnel", false).toBool());
  keepIPv6_->setChecked(prefs_->value("keep_ipv6", false).toBool());
  strict_->setChecked(prefs_->value("strict", false).toBool());
  lanDNS_->setChecked(prefs_->value("lan_dns", false).toBool());
  reconnectAfterRestart_->setChecked(prefs_->value("reconnect_after_restart", false).toBool());
  {
    // The entry itself is the record of the choice.
    const QSignalBlocker quiet(connectAtLogin_);
    connectAtLogin_->setChecked(autostart::enabled());
  }

  auto stored = keychain::readPassword(QString(kAppId));
  if (stored && *stored) {
    storedPassword_ = **stored;
    password_->setText(**stored);
    // A plain-text copy from an older version is stale and must not linger.
    if (prefs_->contains("password")) {
      prefs_->remove("password");
      prefs_->sync();
    }
    return;
  }
  if (stored) storedPassword_ = QString();
  if (!stored) qWarning("%s", stored.error().message().c_str());
  // Older versions kept the password in the preferences in plain text. It is taken over once
  // and leaves the preferences as soon as the credential store holds it.
  if (!prefs_->contains("password")) return;
  QString legacy = prefs_->value("password").toString();
  password_->setText(legacy);
  if (!stored) return;
  if (auto moved = keychain::writePassword(QString(kAppId), legacy); !moved) {
    qWarning("%s", moved.error().message().c_str());
    return;
  }
  storedPassword_ = legacy;
  prefs_->remove("password");
  prefs_->sync();
}

std::optional<std::string> Window::saveFields() {
  prefs_->setValue("login", login_->text().trimmed());
  prefs_->setValue("key", key_->text().trimmed());
  prefs_->setValue("api", api_->text().trimmed());
  prefs_->setValue("lang", q(lang_));
  prefs_->setValue("cache_tunnel", cacheTunnel_->isChecked());
  prefs_->setValue("keep_ipv6", keepIPv6_->isChecked());
  prefs_->setValue("strict", strict_->isChecked());
  prefs_->setValue("lan_dns", lanDNS_->isChecked());
  prefs_->setValue("reconnect_after_restart", reconnectAfterRestart_->isChecked());
  prefs_->sync();

  const QString typed = password_->text();
  if (storedPassword_ && *storedPassword_ == typed) return std::nullopt;
  auto saved = typed.isEmpty() ? keychain::deletePassword(QString(kAppId))
                               : keychain::writePassword(QString(kAppId), typed);
  if (!saved) {
    // Without a reachable store there is nothing to clear; only a typed password is worth a word.
    if (typed.isEmpty()) return std::nullopt;
    return "password not saved: " + saved.error().message();
  }
  storedPassword_ = typed;
  return std::nullopt;
}

void Window::applyLanguage(const std::string& code) {
  lang_ = code;
  const i18n::Locale& L = i18n::locale(code);
  setWindowTitle(q(L.WindowTitle));
  login_->setPlaceholderText(q(L.Login));
  password_->setPlaceholderText(q(L.Password));
  key_->setPlaceholderText(q(L.Key) + QStringLiteral(" (wg-turn:…)"));
  api_->setPlaceholderText(q(L.API));
  connect_->setText(q(L.Connect));
  disconnect_->setText(q(L.Disconnect));
  statusCaption_->setText(q(L.Status));
  logHint_->setText(q(L.LogHint));
  showLog_->setToolTip(q(logToggleTip(code)));
  showLog_->setAccessibleName(q(logToggleTip(code)));
  languageCaption_->setText(q(L.Language));
  cacheTunnel_->setText(q(L.CacheTunnel));
  keepIPv6_->setText(q(L.KeepIPv6));
  keepIPv6_->setToolTip(q(L.KeepIPv6Hint));
  strict_->setText(q(L.StrictMode));
  strict_->setToolTip(q(L.StrictModeHint));
  lanDNS_->setText(q(L.LanDNS));
  lanDNS_->setToolTip(q(L.LanDNSHint));
  connectAtLogin_->setText(q(L.ConnectAtLogin));
  connectAtLogin_->setToolTip(q(L.ConnectAtLoginHint));
  reconnectAfterRestart_->setText(q(L.ReconnectAfterRestart));
  reconnectAfterRestart_->setToolTip(q(L.ReconnectAfterRestartHint));
  protected_->setText(q(L.Protected));
  saveLog_->setText(q(L.SaveLog));
  includePrivate_->setText(q(L.IncludePrivate));
  includePrivate_->setToolTip(q(L.IncludePrivateHint));
  statusValue_->setText(q(i18n::displayStatus(status_, lang_)));
  showDetail();
  if (tray_ != nullptr) {
    tray_->setTexts(L.Connect, L.Disconnect, L.ShowWindow, L.Quit);
    tray_->setStatus(status_, i18n::displayStatus(status_, lang_));
  }

  while (form_->rowCount() > 0) {
    QFormLayout::TakeRowResult row = form_->takeRow(0);
    if (row.labelItem != nullptr) delete row.labelItem->widget();
    delete row.labelItem;
    delete row.fieldItem;
  }
  form_->addRow(q(L.Login), login_);
  form_->addRow(q(L.Password), password_);
  form_->addRow(q(L.Key), key_);
  form_->addRow(q(L.KeyList), keyPicker_);
  fillKeyPicker();
  form_->addRow(q(L.API), api_);

  langRU_->setText(q(L.LangRU));
  langEN_->setText(q(L.LangEN));
  (code == "ru" ? langRU_ : langEN_)->setChecked(true);

  prefs_->setValue("lang", q(code));
  prefs_->sync();
}

void Window::languageChosen(const QString& text) {
  const i18n::Locale& current = i18n::locale(lang_);
  if (text == q(current.LangRU) || text == q(i18n::locale("ru").LangRU)) {
    applyLanguage("ru");
  } else if (text == q(current.LangEN) || text == q(i18n::locale("en").LangEN)) {
    applyLanguage("en");
  }
}

void Window::setRunning(bool running) {
  connect_->setEnabled(!running);
  for (QWidget* w :
       std::initializer_list<QWidget*>{login_, password_, key_, keyPicker_, api_, langRU_, langEN_,
                                       cacheTunnel_, keepIPv6_, strict_, lanDNS_, reconnectAfterRestart_}) {
    w->setEnabled(!running);
  }
  // An engine that has ended protects nothing, whatever its last words were.
  if (!running) showProtection(false);
  disconnect_->setEnabled(running);
  if (tray_ != nullptr) tray_->setRunning(running);
}

void Window::showStatus(const std::string& st) {
  status_ = st;
  {
    std::lock_guard lock(queueMu_);
    // The state goes with the word it reads as; a word of the panel's own (starting, stopping, an
    // engine that could not start or ended without a word) has no state behind it.
    if (pendingState_ && connview::statusWord(*pendingState_) == st) {
      state_ = pendingState_;
    } else {
      state_.reset();
    }
  }
  connectIfIdle(st);
  // A sign-in has just listed the account's keys anew.
  if (st == status::Connected) refreshKeys();
  const std::string shown = i18n::displayStatus(status_, lang_);
  statusValue_->setText(q(shown));
  showDetail();
  if (tray_ != nullptr) tray_->setStatus(status_, shown);
  scheduleNoticeCheck();
}

void Window::scheduleNoticeCheck() {
  std::optional<tray::NoticeGate::Clock::time_point> at;
  {
    std::lock_guard lock(queueMu_);
    at = noticeGate_.nextCheck();
  }
  if (!at) return;
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(*at - tray::NoticeGate::Clock::now());
  if (noticeTimer_ == nullptr) {
    noticeTimer_ = new QTimer(this);
    noticeTimer_->setSingleShot(true);
    QObject::connect(noticeTimer_, &QTimer::timeout, this, [this] { checkNotices(); });
  }
  noticeTimer_->start(std::max(wait, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1));
}

void Window::checkNotices() {
  std::optional<tray::Notice> notice;
  {
    std::lock_guard lock(queueMu_);
    notice = noticeGate_.due(tray::NoticeGate::Clock::now());
  }
  if (notice) sendNotice(*notice);
  scheduleNoticeCheck();
}

void Window::showProtection(bool on) {
  protected_->setVisible(on);
}

// The card under the status word: what happens now (or why it failed), and the connection's
// details while it is up. Only from the state and its cause, in the window's language.
void Window::showDetail() {
  const int64_t now = unixNow();
  std::string detail;
  std::string more;
  if (state_) {
    detail = connview::detailLine(*state_, lang_, now);
    if (const auto* up = std::get_if<conn::Connected>(&*state_))
      more = connview::detailsLine(*up, lang_, now);
  } else if (status_ == status::Error) {
    detail = runner_->LastError();
  }
  statusDetail_->setText(q(detail));
  statusDetail_->setToolTip(q(detail));
  statusDetail_->setVisible(!detail.empty());
  statusMore_->setText(q(more));
  statusMore_->setToolTip(q(more));
  statusMore_->setVisible(!more.empty());
}

std::string Window::failureReason() const {
  if (state_) {
    if (const auto* failed = std::get_if<conn::Failed>(&*state_)) return connview::reason(*failed, lang_);
  }
  return runner_->LastError();
}

void Window::sendNotice(tray::Notice notice) {
  if (tray_ == nullptr) return;
  const i18n::Locale& L = i18n::locale(lang_);
  std::string body;
  switch (notice) {
    case tray::Notice::Connected:
      body = L.NoticeConnected;
      break;
    case tray::Notice::Disconnected:
      body = L.NoticeDisconnected;
      break;
    case tray::Notice::Reconnecting:
      body = L.NoticeReconnecting;
      break;
    case tray::Notice::Failed:
      body = std::string(L.NoticeFailed) + " " + failureReason();
      break;
  }
  tray_->notify(L.WindowTitle, body, tray::stateFor(status_));
  notices_.push_back(body);
}

void Window::queueStatus(const std::string& st) {
  {
    std::lock_guard lock(queueMu_);
    noticeGate_.report(st, tray::NoticeGate::Clock::now());
    pendingStatus_ = st;
    if (statusScheduled_) return;
    statusScheduled_ = true;
  }
  QPointer<Window> self(this);
  ui([self] {
    if (!self) return;
    std::string latest;
    {
      std::lock_guard lock(self->queueMu_);
      latest = self->pendingStatus_;
      self->statusScheduled_ = false;
    }
    self->showStatus(latest);
  });
}

void Window::queueLine(const std::string& line) {
  std::string clean = validUtf8(line);
  if (auto on = status::protectionFromLine(clean)) {
    QPointer<Window> self(this);
    ui([self, on = *on] {
      if (self) self->showProtection(on);
    });
  }
  bool schedule = false;
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ += clean.size() + 1;
    queued_.push_back(std::move(clean));
    // Lines that the cap would cut away anyway need not wait in memory.
    while (queued_.size() > 1 && queuedBytes_ - (queued_.front().size() + 1) > kLogCap + 1) {
      queuedBytes_ -= queued_.front().size() + 1;
      queued_.pop_front();
    }
    schedule = !flushScheduled_;
    flushScheduled_ = true;
  }
  if (!schedule) return;
  QPointer<Window> self(this);
  ui([self] {
    if (self) QTimer::singleShot(kFlushMs, self, [self] { self->flushLog(); });
  });
}

void Window::flushLog() {
  std::deque<std::string> lines;
  {
    std::lock_guard lock(queueMu_);
    lines.swap(queued_);
    queuedBytes_ = 0;
    flushScheduled_ = false;
  }
  if (lines.empty()) return;
  showDetail();
  std::string added;
  for (const auto& line : lines) {
    if (!logText_.empty() || !added.empty()) added += '\n';
    added += line;
  }
  appendText(added);
}

void Window::appendLog(const std::string& line) {
  {
    std::lock_guard lock(queueMu_);
    queuedBytes_ += line.size() + 1;
    queued_.push_back(validUtf8(line));
  }
  flushLog();
}

void Window::appendText(const std::string& added) {
  if (added.empty()) return;
  const size_t oldSize = logText_.size();
  std::string full = keepTail(logText_ + added, kLogCap);
  const size_t cut = oldSize + added.size() - full.size();
  // The view follows new lines only while it shows the end; a user reading further up keeps the
  // same lines in view, also when the oldest lines are cut away above them.
  QScrollBar* bar = log_->verticalScrollBar();
  const bool follow = followLog_;
  const int top = bar->value();
  editingLog_ = true;
  const int removedLines =
      cut >= oldSize
          ? top
          : static_cast<int>(std::count(logText_.begin(), logText_.begin() + static_cast<long>(cut), '\n'));
  // The view changes by the same cut and the same addition as the text, so a long log is not
  // laid out anew for every batch.
  if (cut >= oldSize) {
    log_->setPlainText(q(full));
  } else {
    QTextCursor cursor(log_->document());
    if (cut > 0) {
      // Positions, not cursor moves: moving by characters would lay out every block passed.
      cursor.setPosition(0);
      cursor.setPosition(static_cast<int>(q(logText_.substr(0, cut)).size()), QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
    }
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(q(added));
  }
  logText_ = std::move(full);
  bar->setValue(follow ? bar->maximum() : std::max(0, top - removedLines));
  editingLog_ = false;
}

void Window::watchLogScroll() {
  QScrollBar* bar = log_->verticalScrollBar();
  // The range grows after the text is laid out, which may come later than the text (wrapped lines,
  // a hidden or resized window): a view that follows goes on to the new end then.
  QObject::connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (!followLog_) return;
    const bool editing = editingLog_;
    editingLog_ = true;
    bar->setValue(max);
    editingLog_ = editing;
  });
  QObject::connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    if (!editingLog_) followLog_ = value >= bar->maximum();
  });
}

void Window::clearLog() {
  {
    std::lock_guard lock(queueMu_);
    queued_.clear();
    queuedBytes_ = 0;
  }
  logText_.clear();
  editingLog_ = true;
  log_->clear();
  editingLog_ = false;
  followLog_ = true;
}

::Status Window::saveLogTo(const std::string& path) {
  flushLog();
  std::string text = logText_;
  if (!includePrivate_->isChecked()) {
    text = redact::Redact(text, redact::Known{.logins = {s(login_->text().trimmed())},
                                              .keyNames = {s(key_->text().trimmed())},
                                              .home = s(QDir::homePath())});
  }
  return files::writeAtomic(path, text.empty() ? text : text + "\n", 0600);
}

void Window::onSaveLog() {
  const i18n::Locale& L = i18n::locale(lang_);
  const QString path =
      QFileDialog::getSaveFileName(this, q(L.SaveLog), QDir::home().filePath("zepra-tunlet.log"));
  if (path.isEmpty()) return;
  if (auto saved = saveLogTo(s(path)); !saved) {
    QMessageBox::warning(this, q(L.SaveLogFailed), q(saved.error().message()));
  }
}

void Window::bringForward() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void Window::quit() {
  // The service's connection outlives the panel: nothing to confirm.
  const bool running = !connect_->isEnabled() && runner_->kind() == enginelink::Kind::Child;
  if (running) {
    const bool yes = confirmQuit_
                         ? confirmQuit_()
                         : QMessageBox::question(this, q(i18n::locale(lang_).WindowTitle),
                                                 q(i18n::locale(lang_).QuitConfirm)) == QMessageBox::Yes;
    if (!yes) return;
  }
  quitting_ = true;
  close();
  QCoreApplication::quit();
}

void Window::buildStayConnected() {
  connectAtLogin_ = new QCheckBox(this);
  connectAtLogin_->setObjectName("connectAtLogin");
  reconnectAfterRestart_ = new QCheckBox(this);
  reconnectAfterRestart_->setObjectName("reconnectAfterRestart");
  QObject::connect(connectAtLogin_, &QCheckBox::toggled, this,
                   [this](bool on) { connectAtLoginToggled(on); });
  QObject::connect(reconnectAfterRestart_, &QCheckBox::toggled, this, [this](bool on) {
    prefs_->setValue("reconnect_after_restart", on);
    prefs_->sync();
  });
}

void Window::connectAtLoginToggled(bool on) {
  const std::string program = s(QCoreApplication::applicationFilePath());
  auto done = on ? autostart::enable(program) : autostart::disable();
  if (done) return;
  appendLog(std::string(i18n::locale(lang_).ConnectAtLoginFailed) + " " + done.error().message());
  // The box says what the session will do.
  const QSignalBlocker quiet(connectAtLogin_);
  connectAtLogin_->setChecked(autostart::enabled());
}

void Window::startAtLogin() {
  if (tray_ == nullptr) show();
  if (runner_->kind() == enginelink::Kind::Service) {
    // The service may be connected already (it brings a connection back by itself): its first
    // state decides.
    connectWhenIdle_ = true;
    return;
  }
  if (connect_->isEnabled()) onConnect();
}

void Window::connectIfIdle(const std::string& st) {
  if (!connectWhenIdle_) return;
  connectWhenIdle_ = false;
  if ((st == status::Idle || st == status::Error) && connect_->isEnabled()) onConnect();
}

void Window::joinWorkers() {
  if (startWorker_.joinable()) startWorker_.join();
  if (stopWorker_.joinable()) stopWorker_.join();
}

void Window::onConnect() {
  // A service that has started since the last look runs the connection, not the panel.
  watchForService();
  auto warning = saveFields();
  setRunning(true);
  clearLog();
  {
    std::lock_guard lock(queueMu_);
    pendingState_.reset();
  }
  state_.reset();
  if (warning) appendLog("warning: " + *warning);
  // Only root's engine can change routes and bring WireGuard up; anyone else is told at once.
  if (runner_->kind() == enginelink::Kind::Child && ::geteuid() != 0) noteChildMode();

  joinWorkers();
  const std::string login = s(login_->text()), password = s(password_->text()), key = s(key_->text()),
                    api = s(api_->text());
  const bool cacheTunnel = cacheTunnel_->isChecked();
  const runner::Protection protection{keepIPv6_->isChecked(), strict_->isChecked(), lanDNS_->isChecked(),
                                      reconnectAfterRestart_->isChecked()};
  QPointer<Window> self(this);
  enginelink::EngineLink* engine = runner_.get();
  startWorker_ = std::thread([=] {
    // What the standard library may still throw is a failed start, and what was started goes.
    ::Status started;
    if (auto thrown = guard::thrownBy(
            [&] { started = engine->Start(login, password, key, api, cacheTunnel, protection); })) {
      started = fail("unexpected failure: " + *thrown);
      (void)guard::thrownBy([&] { (void)engine->Stop(); });
    }
    if (started) return;
    const std::string message = started.error().message();
    ui([self, message] {
      if (!self) return;
      self->runner_->setLastError(message);
      self->runner_->setStatus(std::string(status::Error));
      self->appendLog("error: " + message);
      self->setRunning(false);
    });
  });
}

void Window::onDisconnect() {
  disconnect_->setEnabled(false);
  if (stopWorker_.joinable()) stopWorker_.join();
  QPointer<Window> self(this);
  enginelink::EngineLink* engine = runner_.get();
  stopWorker_ = std::thread([self, engine] {
    if (auto thrown = guard::thrownBy([&] { (void)engine->Stop(); }))
      qWarning("stopping the engine: unexpected failure: %s", thrown->c_str());
    // The child engine has ended here; the service reports the end (or a refusal) as it comes.
    if (engine->kind() != enginelink::Kind::Child) return;
    ui([self] {
      if (self) self->setRunning(false);
    });
  });
}

void Window::closeEvent(QCloseEvent* event) {
  if (auto warning = saveFields()) qWarning("%s", warning->c_str());
  if (tray_ != nullptr && !quitting_) {
    // With a tray the panel lives on there and the connection stays; Quit in its menu ends both.
    hide();
    event->ignore();
    return;
  }
  // A Start still on its way would otherwise leave an engine behind that nobody stops. The
  // service's connection is not the panel's to end.
  joinWorkers();
  if (runner_->kind() == enginelink::Kind::Child) runner_->Stop();
  flushLog();
  event->accept();
}

}  // namespace gui
