/*
 * Routes each log line to the hold bound to the calling thread, else to the current capture, else
 * to standard output with a timestamp. A hold buffers its lines until release passes them on in
 * order. Locks nest as hold, then gMu, then capture; taking them in another order could deadlock.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>

#include "base/fdio.h"

namespace {

std::mutex gMu;
LogCapture* gCapture = nullptr;
thread_local LogHold* tHold = nullptr;

}  // namespace

void logdetail::emit(std::string_view body) {
  std::lock_guard lock(gMu);
  if (gCapture) {
    std::lock_guard captureLock(gCapture->mu_);
    gCapture->lines_.emplace_back(body);
    return;
  }
  // Stamped here, so a held line shows its release time; captured lines get no stamp.
  std::string line = logTimestamp();
  line.append(body);
  line += '\n';
  // A closed standard output must not take the engine down: the line is then lost, nothing else.
  (void)fdio::writeAll(STDOUT_FILENO, line);
}

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(std::string_view message) {
  std::string_view body = message;
  // Drops one newline only: "a\n\n" still ends in one before emit adds its own.
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (tHold && tHold->keep(body)) return;
  logdetail::emit(body);
}

LogHold::Bind::Bind(LogHold& hold) : previous_(tHold) {
  tHold = &hold;
}

LogHold::Bind::~Bind() {
  // Restoring the outer hold lets binds nest, provided they end in reverse order on the same
  // thread.
  tHold = previous_;
}

bool LogHold::keep(std::string_view message) {
  std::lock_guard lock(mu_);
  // False sends the line straight to emit, even while still bound.
  if (released_) return false;
  lines_.emplace_back(message);
  return true;
}

void LogHold::release() {
  // Held while the held lines go out, so that a line the bound thread logs meanwhile follows them.
  std::lock_guard lock(mu_);
  if (released_) return;
  released_ = true;
  for (const auto& line : lines_) logdetail::emit(line);
  lines_.clear();
}

LogCapture::LogCapture() {
  std::lock_guard lock(gMu);
  gCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(gMu);
  // A newer capture may have taken over; it must stay installed.
  if (gCapture == this) gCapture = nullptr;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}
