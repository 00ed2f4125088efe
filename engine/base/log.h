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

namespace logdetail {
// One line out, as it is: to the capture when there is one, else to standard output.
void emit(std::string_view body);
}  // namespace logdetail

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string logTimestamp();

// Holds back what one thread logs: a step that runs beside the others keeps its lines until the
// run reaches the point where it used to run, so the log reads as if the steps had run one after
// another. The thread binds itself with a Bind; release(), from any thread, logs the held lines at
// that moment and lets the bound thread's later lines through as they come. Lines never released
// are dropped with the hold.
class LogHold {
 public:
  LogHold() = default;
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  // While it lives, what the calling thread logs goes to `hold` (the innermost Bind wins).
  class Bind {
   public:
    explicit Bind(LogHold& hold);
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    LogHold* previous_;
  };

  void release();

 private:
  friend void logLine(std::string_view message);
  // Under mu_: keeps the line and returns true, or returns false once released.
  bool keep(std::string_view message);
  std::mutex mu_;
  bool released_ = false;
  std::vector<std::string> lines_;
};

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
  friend void logdetail::emit(std::string_view body);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
