#include "instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

namespace instance {
namespace {

constexpr int kWaitMs = 1000;
// The first panel takes its lock a moment before it listens; a second start that comes in between
// tries again for this long before it gives up on handing over.
constexpr int kHandOverMs = 3000;
const QByteArray kShow = "show\n";

}  // namespace

QString socketPath(const QString& name) {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  return QDir(dir).filePath(name);
}

Single::Single(const QString& name, std::function<void()> onShow) : onShow_(std::move(onShow)) {
  const QString path = socketPath(name + QStringLiteral(".sock"));
  lock_ = std::make_unique<QLockFile>(socketPath(name + QStringLiteral(".lock")));
  lock_->setStaleLockTime(0);  // only a lock whose process has gone is stale, never an old one
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < kHandOverMs) {
    if (lock_->tryLock(0)) {
      listen(path);
      return;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
      problem_ = QStringLiteral("cannot use the lock file in ") + QFileInfo(path).absolutePath();
      role_ = Role::Unguarded;
      return;
    }
    if (handOver(path)) {
      role_ = Role::HandedOver;
      return;
    }
    QThread::msleep(50);
  }
  problem_ = QStringLiteral("another panel is running but does not answer");
  role_ = Role::Unanswered;
}

Single::~Single() {
  if (server_ != nullptr) server_->close();
}

bool Single::handOver(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(kShow);
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  // The first panel closes the connection once it has read the request: then it has been heard.
  if (socket.state() == QLocalSocket::ConnectedState) socket.waitForDisconnected(kWaitMs);
  return true;
}

void Single::listen(const QString& path) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Holding the lock means no living panel listens there: a socket file left over is removed.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    problem_ = QStringLiteral("cannot listen on ") + path + QStringLiteral(": ") + server_->errorString();
    role_ = Role::Unguarded;
    return;
  }
  role_ = Role::First;
  QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 64) socket->disconnectFromServer();  // not one of ours
          return;
        }
        const QByteArray request = socket->readLine(64);
        socket->disconnectFromServer();
        if (request == kShow && onShow_) onShow_();
      });
    }
  });
}

}  // namespace instance
