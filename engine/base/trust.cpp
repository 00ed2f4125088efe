/*
 * Checks owner and mode of a path and of the directories above it, and reports the first entry
 * that fails. rootOnly() runs checkChain() over the path as given, then resolves links and runs it
 * again if the result differs. The walk goes upwards, so the error names the failing entry nearest
 * to the file.
 */
#include "base/trust.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"

namespace trust {
namespace {

// The path and each directory above it, the path first, "/" last.
std::vector<std::string> selfAndParents(const std::string& path) {
  std::vector<std::string> chain;
  std::string p = files::clean(path);
  for (;;) {
    chain.push_back(p);
    if (p == "/" || p == ".") break;
    p = files::dirName(p);
  }
  return chain;
}

Status checkOne(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link is judged by its target's owner and mode, and a missing target
  // is an error.
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  if (st.st_uid != 0) return fail(path + " is owned by uid " + std::to_string(st.st_uid));
  const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // A directory with mode 1777 passes and one with 0777 fails; on a plain file the sticky bit
  // changes nothing.
  const bool stickyDir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (writableByOthers && !stickyDir) return fail(path + " is writable by users other than root");
  return {};
}

Status checkChain(const std::string& path) {
  for (const auto& p : selfAndParents(path)) {
    if (auto st = checkOne(p); !st) return st;
  }
  return {};
}

}  // namespace

Status rootOnly(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(path + " is not an absolute path");
  if (auto st = checkChain(path); !st) return st;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(pathError("realpath", path, errno));
  // The directories above a link's target were not part of the path as given.
  if (std::string(resolved) != files::clean(path)) return checkChain(resolved);
  return {};
}

}  // namespace trust
