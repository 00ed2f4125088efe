#include "tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <utility>

#include "status.h"

namespace tray {
namespace {

QString q(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

bool isSteady(std::string_view s) {
  return s == status::Connected || s == status::ManualWG;
}

// The sign of each state, drawn in its colour: the shape alone tells the state, for a user who does
// not tell the colours apart and on a tray that shows icons in one tone. Off: a ring; Busy: three
// dots; On: a tick; Failed: a cross.
void drawSign(QPainter& p, State state) {
  const QColor colour = colourOf(state);
  QPainterPath sign;
  bool filled = false;
  switch (state) {
    case State::Off:
      sign.addEllipse(QPointF(32, 30), 10, 10);
      break;
    case State::Busy:
      for (double x : {20.0, 32.0, 44.0}) sign.addEllipse(QPointF(x, 30), 4.5, 4.5);
      filled = true;
      break;
    case State::On:
      sign.moveTo(21, 30);
      sign.lineTo(29, 39);
      sign.lineTo(44, 20);
      break;
    case State::Failed:
      sign.moveTo(23, 21);
      sign.lineTo(41, 39);
      sign.moveTo(41, 21);
      sign.lineTo(23, 39);
      break;
  }
  // A dark edge first, so the sign stands off the shield whatever its colour.
  const QColor edge(20, 20, 22);
  p.setBrush(filled ? QBrush(edge) : Qt::NoBrush);
  p.setPen(QPen(edge, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(sign);
  p.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
  p.setPen(QPen(colour, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(sign);
}

// A shield with the state's sign: the same shield as packaging/linux/zepra-tunlet.svg.
QPixmap emblem(int size, State state) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  QPainterPath shield;
  shield.moveTo(32, 4);
  shield.lineTo(56, 13);
  shield.cubicTo(56, 36, 47, 51, 32, 60);
  shield.cubicTo(17, 51, 8, 36, 8, 13);
  shield.closeSubpath();
  p.setPen(QPen(QColor(235, 235, 240), 4));
  p.setBrush(QColor(32, 52, 82));
  p.drawPath(shield);
  drawSign(p, state);
  return pixmap;
}

}  // namespace

State stateFor(std::string_view s) {
  if (s == status::Idle) return State::Off;
  if (isSteady(s)) return State::On;
  if (s == status::Error) return State::Failed;
  return State::Busy;
}

std::optional<Notice> noticeFor(std::string_view previous, std::string_view next) {
  if (previous == next) return std::nullopt;
  if (next == status::Connected) return Notice::Connected;
  if (next == status::Reconnecting) return Notice::Reconnecting;
  if (next == status::Error) return Notice::Failed;
  // Idle straight after a running status: the engine ended without being asked to. After
  // "Stopping…" the user asked; after "Error" the failure has been told already.
  if (next == status::Idle && previous != status::Stopping && previous != status::Error) {
    return Notice::Disconnected;
  }
  return std::nullopt;
}

void NoticeGate::report(std::string_view status, Clock::time_point now) {
  if (current_.empty()) {
    // The first status is where the panel starts from: nothing to tell.
    current_ = told_ = std::string(status);
    return;
  }
  if (status == current_) return;
  pending_ = noticeFor(current_, status);
  current_ = std::string(status);
  since_ = now;
}

std::optional<Notice> NoticeGate::due(Clock::time_point now) {
  if (!since_ || now - *since_ < settle_) return std::nullopt;
  since_.reset();
  std::optional<Notice> notice = std::exchange(pending_, std::nullopt);
  // Back where it was when last told: the excursion was not worth a word, nor is the return.
  if (current_ == told_) return std::nullopt;
  told_ = current_;
  return notice;
}

std::optional<NoticeGate::Clock::time_point> NoticeGate::nextCheck() const {
  if (!since_) return std::nullopt;
  return *since_ + settle_;
}

QColor colourOf(State state) {
  switch (state) {
    case State::On:
      return {46, 204, 113};
    case State::Busy:
      return {241, 196, 15};
    case State::Failed:
      return {231, 76, 60};
    case State::Off:
      break;
  }
  return {150, 150, 156};
}

QIcon icon(State state) {
  QIcon out;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) out.addPixmap(emblem(size, state));
  return out;
}

Tray::Tray(Actions actions, QObject* parent) : QObject(parent) {
  menu_ = new QMenu();
  connect_ = menu_->addAction(QString());
  disconnect_ = menu_->addAction(QString());
  menu_->addSeparator();
  show_ = menu_->addAction(QString());
  quit_ = menu_->addAction(QString());
  disconnect_->setEnabled(false);
  QObject::connect(connect_, &QAction::triggered, this, [f = actions.connect] { f(); });
  QObject::connect(disconnect_, &QAction::triggered, this, [f = actions.disconnect] { f(); });
  QObject::connect(show_, &QAction::triggered, this, [f = actions.showWindow] { f(); });
  QObject::connect(quit_, &QAction::triggered, this, [f = actions.quit] { f(); });

  icon_ = new QSystemTrayIcon(tray::icon(State::Off), this);
  icon_->setContextMenu(menu_);
  // A click on the icon itself brings the window, as a user expects of a tray icon.
  QObject::connect(icon_, &QSystemTrayIcon::activated, this, [f = actions.showWindow](auto reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) f();
  });
  icon_->show();
}

Tray::~Tray() {
  icon_->hide();
  delete menu_;  // a context menu has no parent: the tray icon does not own it
}

void Tray::setTexts(const std::string& connect, const std::string& disconnect, const std::string& showWindow,
                    const std::string& quit) {
  connect_->setText(q(connect));
  disconnect_->setText(q(disconnect));
  show_->setText(q(showWindow));
  quit_->setText(q(quit));
}

void Tray::setStatus(std::string_view status, const std::string& display) {
  const State next = stateFor(status);
  if (next != state_ || icon_->icon().isNull()) icon_->setIcon(tray::icon(next));
  state_ = next;
  icon_->setToolTip(QStringLiteral("Zepra Tunlet — ") + q(display));
}

void Tray::setRunning(bool running) {
  connect_->setEnabled(!running);
  disconnect_->setEnabled(running);
}

void Tray::notify(const std::string& title, const std::string& body, State state) {
  const auto kind = state == State::Failed ? QSystemTrayIcon::Critical
                    : state == State::Busy ? QSystemTrayIcon::Warning
                                           : QSystemTrayIcon::Information;
  icon_->showMessage(q(title), q(body), kind, 8000);
}

}  // namespace tray
