#pragma once
// One panel per user. Two panels would each run an engine over the same support directory, and
// the second would overwrite the first one's session log; so a second start hands over to the
// first (which brings its window forward) and ends before it touches anything.
//
// The first panel holds a lock file and listens on a local socket, both in the user's runtime
// directory (private to the user). A later start that cannot take the lock connects to that socket,
// says "show", and is told to exit. A lock left by a panel that died is taken over (QLockFile
// checks whether its process still lives).
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace instance {

// Where the lock and the socket live: $XDG_RUNTIME_DIR (or Qt's private runtime folder), with
// `name` as the stem of both files.
QString socketPath(const QString& name);

class Single : public QObject {
 public:
  // First: this panel runs and listens. HandedOver: a running panel was asked to come forward;
  // exit. Unanswered: a panel holds the lock but did not take the request; exit too, since running
  // beside it is what the lock is for. Unguarded: no lock could be used; run without the guard.
  enum class Role { First, HandedOver, Unanswered, Unguarded };

  // Settles the role; `onShow` runs on the interface thread each time a later start asks.
  Single(const QString& name, std::function<void()> onShow);
  ~Single() override;

  Role role() const { return role_; }
  // Why the role is Unanswered or Unguarded.
  const QString& problem() const { return problem_; }

 private:
  bool handOver(const QString& path);
  void listen(const QString& path);

  Role role_ = Role::Unguarded;
  QString problem_;
  std::function<void()> onShow_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};

}  // namespace instance
