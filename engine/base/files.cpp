/*
 * Wraps the POSIX file calls so that a failure comes back as an Error naming the operation and the
 * path. Reading and re-moding start from openRegular, which yields a descriptor for a regular file
 * only. write removes the old name and fills a new file in its place, while writeAtomic fills a
 * temporary file and renames it over the old one. The path helpers work on text alone, except
 * absolute, which asks for the working directory; clean does the normalizing for join, dirName and
 * absolute.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/fdio.h"

namespace files {
namespace {

constexpr int kNoFollowRead = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens a regular file for reading without following a link; O_NONBLOCK keeps a planted FIFO from
// hanging the open, and has no effect on a regular file.
Result<int> openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), kNoFollowRead);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP)
      return fail(Error::fromErrno("open " + path + ": is a symbolic link, not followed", err));
    return fail(pathError("open", path, err));
  }
  // fstat examines the file that was opened, not the path, so a name replaced after the open
  // cannot change the answer.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(pathError("open", path, EISDIR));
    return fail(Error::fromErrno("open " + path + ": not a regular file", err ? err : EINVAL));
  }
  return fd;
}

}  // namespace

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // The error from fdio holds the errno but not the file, so a new one is built from that errno
  // and the path.
  if (auto st = fdio::writeAll(fd, data); !st) return fail(pathError("write", path, st.error().sysErrno()));
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // The recursion ends at "." or "/", or at a parent that exists: for "a/b/c" it makes "a", then
  // "a/b", and only then the last one.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above. A trailing slash leads
    // here too: for "a/b/" the parent is "a/b", which the recursion has just created.
    if (err == EEXIST && isDir(path)) return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

Result<std::string> read(const std::string& path) {
  auto opened = openRegular(path);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::string out;
  char buf[65536];
  // Reads until end of file instead of trusting a size from fstat, so a file that grows meanwhile,
  // or one that reports size 0 as those under /proc do, still comes back whole.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Looks at the innermost error because wrap() does not copy the errno: the outer error's own
// sysErrno() is 0.
bool isNotExist(const Error& e) { return e.root().sysErrno() == ENOENT; }

Result<int> createFresh(const std::string& path, mode_t mode) {
  if (auto gone = removeIfExists(path); !gone) return fail(gone.error());
  // If something takes the name again between the removal and this call, O_EXCL makes the open
  // fail with EEXIST instead of using what is there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  return fd;
}

Status write(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = createFresh(path, mode);
  if (!fd) return fail(fd.error());
  auto r = writeAll(*fd, data, path);
  // The descriptor is closed whether or not the write succeeded, but a close error is reported
  // only when there is no earlier write error to return.
  if (::close(*fd) != 0 && r) return fail(pathError("close", path, errno));
  return r;
}

Status chmodFile(const std::string& path, mode_t mode) {
  auto opened = openRegular(path);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  // The link count is read and the mode is set through one descriptor, so both concern the same
  // file even if the path is replaced meanwhile. No branch returns early, so the close below is
  // reached on each outcome.
  struct stat st{};
  Status r;
  if (::fstat(fd, &st) != 0) {
    r = fail(pathError("chmod", path, errno));
  } else if (st.st_nlink != 1) {
    r = fail(Error("chmod " + path + ": the file has " + std::to_string(st.st_nlink) + " names; left alone"));
  } else if (::fchmod(fd, mode) != 0) {
    r = fail(pathError("chmod", path, errno));
  }
  ::close(fd);
  return r;
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  return writeAtomicPieces(
      path, mode, [data](const PieceWriter& write) { return write(data); }, durability);
}

Status writeAtomicPieces(const std::string& path, mode_t mode,
                         const std::function<Status(const PieceWriter&)>& produce, Durability durability) {
  // The temporary file lies beside its target because rename cannot cross file systems.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(pathError("open", tmpl, errno));
  std::string tmp(name.data());
  // The caller builds the Error before this runs, so it holds the errno of the failed step and not
  // one left by close or unlink.
  auto cleanup = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // mkstemp creates the file with mode 0600, and fchmod, unlike the mode given to open, is not
  // reduced by the umask.
  if (::fchmod(fd, mode) != 0) return cleanup(pathError("chmod", tmp, errno));
  if (auto r = produce([&](std::string_view piece) { return writeAll(fd, piece, tmp); }); !r) {
    return cleanup(r.error());
  }
  // The sync has to come before the rename: otherwise the new name could reach the disk ahead of
  // the data.
  if (durability == Durability::Synced && ::fsync(fd) != 0) return cleanup(pathError("sync", tmp, errno));
  // From here on cleanup must not be used, since it would close the descriptor a second time, and
  // another thread may have been given the same number by then.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", path, err));
  }
  return {};
}

Status removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return {};
}

// Follows links, so a link whose target is missing counts as absent, as does a path that cannot be
// examined.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

long long sizeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

long long regularFileSize(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  char cwd[PATH_MAX];
  // Without a working directory the result stays relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return clean(path);
  return join(cwd, path);
}

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." elements of a relative path that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a named element can be taken back, never a kept "..": "a/../../b" drops "a", keeps
      // the second ".." and gives "../b". In a rooted path a ".." at the top is dropped, so
      // "/../a" gives "/a".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    // The root already ends in a slash, so the first element gets none.
    if (k) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string dirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/" and not an empty path. A trailing slash
  // counts as a separator: "a/b/" gives "a/b", not "a".
  return clean(path.substr(0, pos + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t pos = path.rfind('/');
  // A path made only of slashes has shrunk to "/" by now and is returned as that.
  if (pos != std::string_view::npos && path.size() > 1) path.remove_prefix(pos + 1);
  return path.empty() ? "." : std::string(path);
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // A constructor has no Result to return, so failure ends the process; an object that exists has
  // a directory that was really made.
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  path_ = name.data();
}

TempDir::~TempDir() { (void)removeAll(path_); }

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

Status removeAll(const std::string& path) {
  struct stat st{};
  // lstat keeps a symbolic link from being descended into: the link itself is unlinked below and
  // its target stays.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail(pathError("lstat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto names = listDir(path)) {
      // Errors from single entries are dropped here, because an entry that is left behind makes
      // the rmdir below fail, and that error is returned.
      for (const auto& n : *names) (void)removeAll(path + "/" + n);
    }
    if (::rmdir(path.c_str()) != 0) return fail(pathError("remove", path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

}  // namespace files
