#include "datadir/datadir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

#include "base/files.h"
#include "base/strings.h"

namespace datadir {

Result<std::string> Locate(const std::string& flagValue) {
  return detail::locateWith(flagValue, kOptDir);
}

Result<std::string> Resolve(const std::string& flagValue) {
  return detail::resolveWith(flagValue, kOptDir);
}

namespace {

// The subdirectories the engine keeps; a link in place of one would carry root's writes elsewhere.
constexpr const char* kSubdirs[] = {"bin", "cache", "cache/xturn", "keys", "run", "scripts"};
constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

bool runningAsRoot() { return ::geteuid() == 0; }

Error refusal(const std::string& dir, const std::string& problem) {
  return Error("refusing data dir " + dir + ": " + problem +
               " (the engine runs as root and only uses a directory that root alone can change)");
}

// A directory root may rely on: owned by root and writable by no one else. `above` relaxes the
// second rule for a directory above the data directory whose sticky bit keeps others from
// removing or renaming what they do not own.
std::optional<std::string> untrustedDir(const std::string& path, const struct stat& st, bool above) {
  if (st.st_uid != 0) return fmt::format("{} is owned by uid {}, not root", path, st.st_uid);
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(above && (st.st_mode & S_ISVTX))) {
    return fmt::format("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777);
  }
  return std::nullopt;
}

std::deque<std::string> elements(const std::string& path) {
  std::deque<std::string> out;
  for (const auto& e : str::split(path, "/")) {
    if (!e.empty() && e != ".") out.push_back(e);
  }
  return out;
}

// Walks `path` from "/" the way the kernel resolves it and checks every directory met on the way,
// and every symbolic link, whose owner could otherwise point it elsewhere later. The walk keeps the
// directory reached so far free of links, so each link is judged in a directory already checked.
// `lastIsAbove`: the path's last directory is itself above the data directory.
Status walk(const std::string& dir, const std::string& path, bool lastIsAbove) {
  std::deque<std::string> todo = elements(files::absolute(path));
  std::string reached = "/";
  struct stat st{};
  if (::lstat("/", &st) != 0) return fail(pathError("lstat", "/", errno));
  if (auto why = untrustedDir("/", st, !todo.empty() || lastIsAbove)) return fail(refusal(dir, *why));
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      reached = files::dirName(reached);
      continue;
    }
    std::string next = files::join(reached, name);
    if (::lstat(next.c_str(), &st) != 0) return fail(pathError("lstat", next, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(pathError("lstat", next, ELOOP));
      if (st.st_uid != 0)
        return fail(
            refusal(dir, fmt::format("{} is a symbolic link owned by uid {}, not root", next, st.st_uid)));
      char target[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n < 0) return fail(pathError("readlink", next, errno));
      std::string to(target, static_cast<size_t>(n));
      auto more = elements(to);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (!to.empty() && to.front() == '/')
        reached.assign(1, '/');  // (assigning a literal trips a false -Wrestrict in GCC 12)
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(refusal(dir, next + " is not a directory"));
    if (auto why = untrustedDir(next, st, !todo.empty() || lastIsAbove)) return fail(refusal(dir, *why));
    reached = next;
  }
  return {};
}

// The nearest directory at or above `path` that already exists.
std::string existingAncestor(const std::string& path) {
  std::string p = files::absolute(path);
  struct stat st {};
  while (p != "/" && ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    p = files::dirName(p);
  return p;
}

// Why creating `dir` and its missing parents would fail, found without creating anything; the
// error reads as the creation's own would.
std::optional<Error> creationProblem(const std::string& dir) {
  std::string p = dir;
  std::string child;  // the first directory that would be made, below p
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return pathError("mkdir", p, errno);
    std::string parent = files::dirName(p);
    if (parent == p) return pathError("mkdir", p, ENOENT);
    child = p;
    p = parent;
  }
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", p, ENOTDIR);
  if (!child.empty() && ::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return pathError("mkdir", child, errno);
  return std::nullopt;
}

// Creation errors and refusals are told apart for the default directory.
struct Prepared {
  std::optional<Error> createError;
  std::optional<Error> refused;
};

// Everything that decides whether `dir` can serve, without creating it: as root, only a directory
// root can trust, or one that would be made below such a directory; for anyone, one that exists or
// could be made.
Prepared inspect(const std::string& dir) {
  // Root creates nothing below a directory it cannot trust. (A file in the way is left for the
  // creation check to report.)
  if (std::string above = existingAncestor(dir); runningAsRoot() && files::isDir(above)) {
    if (auto ok = walk(dir, above, /*lastIsAbove=*/true); !ok) return {std::nullopt, ok.error()};
  }
  // The data directory itself may be a link (a user's choice of volume): it is checked for root
  // through the link, and needs no creating when the link leads to a directory.
  if (files::isDir(dir)) {
    if (runningAsRoot()) {
      if (auto ok = detail::checkTrusted(dir); !ok) return {std::nullopt, ok.error()};
    }
    return {};
  }
  if (auto problem = creationProblem(dir)) return {*problem, std::nullopt};
  return {};
}

// inspect, then the creation, and the check for root once more on what was made.
Prepared prepare(const std::string& dir) {
  if (Prepared p = inspect(dir); p.createError || p.refused) return p;
  if (!files::isDir(dir)) {
    if (auto made = files::mkdirAll(dir, 0755); !made) return {made.error(), std::nullopt};
  }
  if (runningAsRoot()) {
    if (auto ok = detail::checkTrusted(dir); !ok) return {std::nullopt, ok.error()};
  }
  return {};
}

Result<std::string> failure(const std::string& dir, const Prepared& p) {
  if (p.refused) return fail(*p.refused);
  return fail(wrap("create data dir " + dir, *p.createError));
}

std::string homeDir(const char* home) {
  return files::join(files::join(files::join(home, ".local"), "share"), "zepra-tunlet-client");
}

}  // namespace

namespace detail {

Result<std::string> locateWith(const std::string& flagValue, const std::string& optDir) {
  if (auto v = str::trim(flagValue); !v.empty()) return locateDir(v);
  for (const char* name : {"ZEPRA_TUNLET_DATA_DIR", "ZEPRA_DATA_DIR"}) {
    const char* env = std::getenv(name);
    if (auto v = str::trim(env ? env : ""); !v.empty()) return locateDir(v);
  }
  // A default directory that exists but is not safe is reported, not silently passed over: the
  // fallback below would hide a directory that someone else controls.
  auto opt = tryOpt(optDir);
  if (!opt) return fail(opt.error());
  if (*opt) return **opt;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(wrap("data dir", Error("$HOME is not defined")));
  return locateDir(homeDir(home));
}

Result<std::string> resolveWith(const std::string& flagValue, const std::string& optDir) {
  auto dir = locateWith(flagValue, optDir);
  if (!dir) return dir;
  return Create(*dir);
}

Result<std::optional<std::string>> tryOpt(const std::string& optDir) {
  Prepared p = inspect(optDir);
  if (p.refused) return fail(*p.refused);
  if (p.createError) return std::optional<std::string>();
  // Only a directory that is already there is probed: one that would be made is writable by
  // whoever can make it, and making it is left to the first run that needs it.
  if (files::isDir(optDir)) {
    std::string probe = files::join(optDir, ".write-test");
    if (auto r = files::write(probe, "ok", 0644); !r) return std::optional<std::string>();
    ::unlink(probe.c_str());
  }
  return std::optional<std::string>(optDir);
}

Result<std::string> locateDir(const std::string& path) {
  std::string cleaned = files::clean(path);
  if (Prepared p = inspect(cleaned); p.createError || p.refused) return failure(cleaned, p);
  return cleaned;
}

Result<std::string> ensureDir(const std::string& path) {
  std::string cleaned = files::clean(path);
  if (Prepared p = prepare(cleaned); p.createError || p.refused) return failure(cleaned, p);
  return cleaned;
}

Status checkTrusted(const std::string& dir) {
  if (auto ok = walk(dir, dir, /*lastIsAbove=*/false); !ok) return ok;
  for (const char* sub : kSubdirs) {
    std::string path = files::join(dir, sub);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(pathError("lstat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(refusal(dir, path + " is a symbolic link, not a directory"));
    if (!S_ISDIR(st.st_mode)) return fail(refusal(dir, path + " is not a directory"));
    if (auto why = untrustedDir(path, st, false)) return fail(refusal(dir, *why));
  }
  return {};
}

}  // namespace detail

Result<std::string> Create(const std::string& dir) {
  return detail::ensureDir(dir);
}

}  // namespace datadir
