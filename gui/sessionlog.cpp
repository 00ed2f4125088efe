#include "sessionlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/fdio.h"

namespace sessionlog {
namespace {

// A new private file renamed over `path`.
Result<int> createFresh(const std::string& path) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC | O_APPEND);
  if (fd < 0) return fail(pathError("create", tmpl, errno));
  if (::fchmod(fd, 0600) != 0 || ::rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return fail(pathError("rename", path, err));
  }
  return fd;
}

}  // namespace

Result<Log> Log::open(const std::string& path, size_t cap) {
  auto fd = createFresh(path);
  if (!fd) return fail(fd.error());
  return Log(path, cap, *fd);
}

Log::Log(Log&& other) noexcept
    : path_(std::move(other.path_)),
      cap_(other.cap_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

Log& Log::operator=(Log&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    cap_ = other.cap_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

Status Log::rotate() {
  // The current file keeps its content under the older name; the open descriptor follows it there
  // and is closed only once its successor is in place, so no line is lost if that fails.
  const std::string older = path_ + ".1";
  if (::rename(path_.c_str(), older.c_str()) != 0) return fail(pathError("rename", path_, errno));
  auto fresh = createFresh(path_);
  if (!fresh) return fail(fresh.error());
  ::close(fd_);
  fd_ = *fresh;
  size_ = 0;
  return {};
}

Status Log::write(std::string_view record) {
  if (fd_ < 0) return fail("session log is closed");
  if (size_ > 0 && size_ + record.size() > cap_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  auto written = fdio::writeAll(fd_, record);
  if (!written) return written;
  size_ += record.size();
  return {};
}

}  // namespace sessionlog
