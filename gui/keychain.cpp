/*
 * Turns QtKeychain's asynchronous jobs into blocking calls: each function sets up a job on its
 * stack, runToEnd waits for it, and the job's error then decides the result.
 */
#include "keychain.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace keychain {
namespace {

// One entry per service: the panel keeps a single account's password.
const QString kEntry = QStringLiteral("password");

void runToEnd(QKeychain::Job& job) {
  // The job belongs to the caller's stack frame; left to delete itself after finishing, it would
  // be destroyed twice.
  job.setAutoDelete(false);
  job.setKey(kEntry);
  bool done = false;
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  job.start();
  // If the job finished inside start, quit came before the loop ran and had no effect, so exec
  // would wait for a signal already gone.
  if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

Error storeError(const QKeychain::Job& job) {
  return Error("credential store: " + job.errorString().toStdString());
}

}  // namespace

Result<std::optional<QString>> readPassword(const QString& service) {
  QKeychain::ReadPasswordJob job(service);
  runToEnd(job);
  if (job.error() == QKeychain::EntryNotFound) return std::optional<QString>{};
  if (job.error() != QKeychain::NoError) return fail(storeError(job));
  return std::optional<QString>{job.textData()};
}

Status writePassword(const QString& service, const QString& password) {
  QKeychain::WritePasswordJob job(service);
  job.setTextData(password);
  runToEnd(job);
  if (job.error() != QKeychain::NoError) return fail(storeError(job));
  return {};
}

Status deletePassword(const QString& service) {
  QKeychain::DeletePasswordJob job(service);
  runToEnd(job);
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
    return fail(storeError(job));
  return {};
}

}  // namespace keychain
