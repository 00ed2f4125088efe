#pragma once
// File helpers with the modes spelled out at every call site. None of them follows a symbolic link
// in place of the file it reads, writes or re-modes, and none writes through a hard link: the
// engine may run as root over a directory where such links were planted, and a link must never
// make it overwrite, print or re-mode a file elsewhere. (Links among the directories above are
// the business of whoever vouches for the directory, see datadir.)
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace files {

// Creates the directory and any missing parents with `mode`; an existing directory is fine.
Status mkdirAll(const std::string& path, mode_t mode);

// Whole file. A missing file gives an error whose errno() is ENOENT (see isNotExist); a symbolic
// link or anything else that is not a regular file is an error.
Result<std::string> read(const std::string& path);
bool isNotExist(const Error& e);

// Replaces `path` with a new file of `mode` (before the umask) holding `data`: whatever was there,
// a link included, is removed first, so the write never lands anywhere else.
Status write(const std::string& path, std::string_view data, mode_t mode);

// Removes whatever is at `path` (not a directory) and creates a new file there for writing, with
// O_EXCL and O_NOFOLLOW, so neither a symbolic nor a hard link left at that name is written
// through. The caller owns the returned descriptor.
Result<int> createFresh(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`; `path` only names it in an error.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Sets the mode of the regular file at `path` without following a symbolic link, and refuses a file
// with more than one name (a hard link would carry the new mode to the other name too).
Status chmodFile(const std::string& path, mode_t mode);

// How much of a crash a write survives. Synced: the data is on the disk before the file takes its
// name, so even a power loss leaves the old file or the new one. Unsynced: the system writes it
// out in its own time; a crash of the writing process (or any process) still leaves the old file
// or the new one, but a crash of the whole system may leave an empty file.
enum class Durability { Synced, Unsynced };

// Writes `data` to a fresh temporary file in the same directory, gives it `mode` exactly, and
// renames it over `path`: a reader (or a crash, as `durability` says) sees either the old file or
// the new one.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode,
                   Durability durability = Durability::Synced);

// The same for data made piece by piece, so that a large file is never held whole in memory:
// `produce` hands each piece to the writer it is given, in order, and returns the first error (its
// own or the writer's). Any error leaves the old file as it was and no temporary file behind.
using PieceWriter = std::function<Status(std::string_view piece)>;
Status writeAtomicPieces(const std::string& path, mode_t mode,
                         const std::function<Status(const PieceWriter&)>& produce,
                         Durability durability = Durability::Synced);

// Deletes the file; a missing file counts as success.
Status removeIfExists(const std::string& path);

bool exists(const std::string& path);
bool isDir(const std::string& path);
bool isRegular(const std::string& path);    // follows symbolic links
long long sizeOf(const std::string& path);  // -1 when it cannot be examined
// The size of the regular file at `path` itself; -1 for a symbolic link, a directory or nothing.
long long regularFileSize(const std::string& path);

// Lexical path helpers in the manner of Go's path/filepath.
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// The path from "/": a relative one is taken from the working directory, as the kernel would.
std::string absolute(const std::string& path);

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

// The names in a directory, "." and ".." left out, in no particular order.
Result<std::vector<std::string>> listDir(const std::string& dir);

}  // namespace files
