#pragma once
// The panel's copy of the engine's output for one run, "session.log" in the support folder, kept
// to a bounded size: once the file would grow past the cap it becomes "session.log.1" (replacing
// the one before) and a fresh "session.log" takes the next lines. The last `cap` bytes of output
// are always on disk, and never more than twice that, however long a chatty relay client talks.
// Each file is made as a new private (0600) file renamed over its name, so a link planted at
// either name is replaced, never followed. Write errors are reported and leave the log as it is:
// a full disk must not hold up the engine's output. Not thread-safe: one pump writes.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sessionlog {

inline constexpr size_t kDefaultCap = 10 * 1024 * 1024;

class Log {
 public:
  // Starts a fresh log at `path` in place of the last run's.
  static Result<Log> open(const std::string& path, size_t cap = kDefaultCap);

  Log(Log&& other) noexcept;
  Log& operator=(Log&& other) noexcept;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Appends `record` (whole lines), first rotating when it would take the file past the cap. A
  // record larger than the cap is written whole into a fresh file.
  Status write(std::string_view record);

 private:
  Log(std::string path, size_t cap, int fd) : path_(std::move(path)), cap_(cap), fd_(fd) {}
  Status rotate();

  std::string path_;
  size_t cap_;
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace sessionlog
