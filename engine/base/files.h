#pragma once
// File helpers with the modes spelled out at every call site.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace files {

// Creates the directory and any missing parents with `mode`; an existing directory is fine.
Status mkdirAll(const std::string& path, mode_t mode);

// Whole file. A missing file gives an error whose errno() is ENOENT (see isNotExist).
Result<std::string> read(const std::string& path);
bool isNotExist(const Error& e);

// Creates or truncates `path` with `mode` (before the umask) and writes `data`.
Status write(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to a fresh temporary file in the same directory, gives it `mode` exactly, and
// renames it over `path`: a reader (or a crash) sees either the old file or the new one.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// Deletes the file; a missing file counts as success.
Status removeIfExists(const std::string& path);

bool exists(const std::string& path);
bool isDir(const std::string& path);
bool isRegular(const std::string& path);  // follows symbolic links
long long sizeOf(const std::string& path);  // -1 when it cannot be examined

// Lexical path helpers in the manner of Go's path/filepath.
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zepra");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return join(path_, name); }

 private:
  std::string path_;
};

Status removeAll(const std::string& path);

}  // namespace files
