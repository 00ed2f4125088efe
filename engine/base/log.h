#pragma once
// The engine's one process-wide logger. Every line goes to standard output as
// "YYYY/MM/DD HH:MM:SS message\n" in a single write, so lines from many threads never interleave
// and a reader on the other end of a pipe sees each line as soon as it is logged.
#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string logTimestamp();

// Replaces standard output as the destination of log messages (without their prefix) while it
// lives. Tests use it to read what a component logged.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::string text() const;  // all lines, each followed by "\n"
  bool contains(std::string_view needle) const;
  void clear();

 private:
  friend void logLine(std::string_view message);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
