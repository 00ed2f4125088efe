// The half of name resolution through the tunnel that changes the system: the resolver file,
// resolvconf, resolvectl and scutil, and the record of what they put in place.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/fdio.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "dns/dns.h"
#include "netfix/netfix.h"

namespace dns {
namespace {

// A resolver file is a few lines; anything this long is not one, and is not taken into the record.
constexpr size_t kMaxFile = 1 << 20;

// Takes the error number as an argument, so a caller can save errno before a cleanup call such as
// close or unlink overwrites it.
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

// Reads until read returns 0, retrying when a signal interrupts it. The limit is tested after each
// chunk: exactly 1048576 bytes pass, one more is an error, so the caller never gets a shortened
// copy.
Result<std::string> readAllFrom(int fd, const std::string& path) {
  std::string out;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path, errno));
    if (n == 0) return out;
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > kMaxFile) return fail("read " + path + ": larger than a resolver file can be");
  }
}

Status writeAllTo(int fd, std::string_view data, const std::string& path) {
  if (auto st = fdio::writeAll(fd, data); !st) return fail(wrap("write " + path, st.error()));
  return {};
}

// The file's mode and owner become `state`'s, through the descriptor.
Status setAttributes(int fd, const FileState& state, const std::string& path) {
  // The owner is set before the mode because a change of owner can clear the set-user-ID and
  // set-group-ID bits, which state.mode may carry.
  if (::fchown(fd, state.uid, state.gid) != 0) return fail(sysError("chown", path, errno));
  if (::fchmod(fd, state.mode) != 0) return fail(sysError("chmod", path, errno));
  return {};
}

// A file that is a mount point is rewritten where it is: its mount keeps pointing at it.
Status writeInPlace(const std::string& path, const FileState& state) {
  // There is no O_CREAT because the mount point must already be there, and O_NOFOLLOW makes the
  // open fail if the path's last component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  Status st = writeAllTo(fd, state.content, path);
  // Runs only after a complete write, so the first error is the one returned.
  if (st) st = setAttributes(fd, state, path);
  ::close(fd);
  return st;
}

// Named for this process: the file beside it is shared by every mount namespace that has its own
// resolver file mounted over it, and another run there must not take this one's copy away.
std::string tempPath(const std::string& path) {
  // For /etc/resolv.conf and process 4321 this gives /etc/resolv.conf.zepra-tunlet-new.4321. It
  // has to stay in the same directory, since rename cannot cross file systems.
  return path + ".zepra-tunlet-new." + std::to_string(::getpid());
}

// Renames the prepared `temp` over `path`; a mount point there (EBUSY) is written in place instead.
Status renameOver(const std::string& temp, const std::string& path, const FileState& state) {
  if (::rename(temp.c_str(), path.c_str()) == 0) return {};
  // Saved first: the unlink below may change errno, and both the EBUSY test and the message need
  // rename's value.
  int err = errno;
  ::unlink(temp.c_str());
  // Only file content can be written into a mount point. A symbolic link has no in-place form, so
  // for it EBUSY stays an error.
  if (err == EBUSY && state.kind == FileState::Kind::File) return writeInPlace(path, state);
  return fail(sysError("replace", path, err));
}

// Content, attributes and sync are all finished on the temporary file before the rename, so on the
// rename path a reader finds either the whole old file or the whole new one.
Status writeFile(const std::string& path, const FileState& state) {
  const std::string temp = tempPath(path);
  ::unlink(temp.c_str());
  // O_EXCL fails on an existing name, which is why a leftover with the same process id is unlinked
  // first. Mode 0600 holds until setAttributes gives the final one.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("create", temp, errno));
  Status st = writeAllTo(fd, state.content, temp);
  if (st) st = setAttributes(fd, state, temp);
  // Synced before the rename, so that after a power loss the real name does not stand for data
  // that never reached the disk.
  if (st && ::fsync(fd) != 0) st = fail(sysError("sync", temp, errno));
  ::close(fd);
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  return renameOver(temp, path, state);
}

// A link's target cannot be edited, so a new link is made under the temporary name and renamed
// over the path like a file.
Status writeSymlink(const std::string& path, const FileState& state) {
  const std::string temp = tempPath(path);
  ::unlink(temp.c_str());
  if (::symlink(state.target.c_str(), temp.c_str()) != 0) return fail(sysError("create link", temp, errno));
  // lchown changes the link itself; chown would follow it and change the owner of its target.
  if (::lchown(temp.c_str(), state.uid, state.gid) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(sysError("chown", temp, err));
  }
  return renameOver(temp, path, state);
}

Status runStep(const Runner& runner, const Argv& argv, std::string_view input = {},
               std::initializer_list<std::string_view> harmless = {}) {
  return proc::runStep(runner.prefix, argv, input, harmless);
}

// An empty recorder is allowed: nothing is recorded and the steps go ahead. A recorder's error
// reaches the caller before the step it describes has run.
Status record(const Recorder& recorder, const Applied& applied) {
  if (!recorder) return {};
  if (auto st = recorder(applied); !st) return fail(wrap("record DNS settings", st.error()));
  return {};
}

// Compares the text alone, so a changed mode or owner does not make our file foreign. An empty
// applied.ours matches nothing; otherwise an empty resolver file would pass for ours before
// anything was applied.
bool isOurs(const FileState& state, const Applied& applied) {
  return state.kind == FileState::Kind::File && !applied.ours.empty() && state.content == applied.ours;
}

// Uses mode 0644 because programs of every user read the resolver file, and the effective ids
// because those are what a file created by this process normally gets.
FileState oursWith(std::string content) {
  FileState s;
  s.kind = FileState::Kind::File;
  s.content = std::move(content);
  s.mode = 0644;
  s.uid = ::geteuid();
  s.gid = ::getegid();
  return s;
}

Status applyFile(const Plan& plan, const Runner& runner, const Recorder& recorder, Applied& applied) {
  auto current = ReadFileState(runner.resolvConf);
  if (!current) return fail(current.error());
  const FileState ours = oursWith(ResolvConfText(plan));
  // Applied again (the tunnel came back): the copy kept from before us is still the one to restore.
  if (!applied.original || !isOurs(*current, applied)) applied.original = *current;
  applied.backend = Backend::File;
  // Must come after the isOurs test above, which compares the file with the text of the previous
  // apply. Set earlier, a second apply with a changed plan would take our own old text for the
  // original.
  applied.ours = ours.content;
  // Recorded before the write. If a first apply stops between the two, the file does not hold the
  // recorded text and Restore leaves it alone.
  if (auto st = record(recorder, applied); !st) return st;
  // This comparison covers mode and owner too, so a file with our text but mode 0600 is still
  // rewritten.
  if (*current == ours) return {};
  if (auto st = WriteFileState(runner.resolvConf, ours); !st)
    return fail(wrap("replace " + runner.resolvConf, st.error()));
  return {};
}

}  // namespace

Result<FileState> ReadFileState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is a state of its own, not an error: restoring it means removing ours.
    if (errno == ENOENT) return FileState{};
    return fail(sysError("examine", path, errno));
  }
  FileState out;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  if (S_ISLNK(st.st_mode)) {
    out.kind = FileState::Kind::Symlink;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(sysError("read link", path, errno));
    // readlink cuts a long target without an error, so a full buffer may be a cut one. 4095 bytes
    // is the longest target accepted.
    if (static_cast<size_t>(n) >= target.size()) return fail("read link " + path + ": target too long");
    target.resize(static_cast<size_t>(n));
    out.target = std::move(target);
    return out;
  }
  if (!S_ISREG(st.st_mode)) return fail(path + " is neither a file nor a symbolic link");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  auto content = readAllFrom(fd, path);
  // Mode and owner are taken from the open descriptor, so they belong to the file whose content
  // was read even if the path was replaced after lstat.
  struct stat now {};
  int statErr = ::fstat(fd, &now) == 0 ? 0 : errno;
  ::close(fd);
  if (!content) return fail(content.error());
  if (statErr != 0) return fail(sysError("examine", path, statErr));
  out.kind = FileState::Kind::File;
  out.content = std::move(*content);
  // Drops the file type bits: 0100644 becomes 0644.
  out.mode = now.st_mode & 07777;
  out.uid = now.st_uid;
  out.gid = now.st_gid;
  return out;
}

Status WriteFileState(const std::string& path, const FileState& state) {
  switch (state.kind) {
    case FileState::Kind::File:
      return writeFile(path, state);
    case FileState::Kind::Symlink:
      return writeSymlink(path, state);
    case FileState::Kind::Missing:
      break;
  }
  // Reached for Missing only. A file that is already gone counts as success, so the call can be
  // repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

Backend Detect(const Runner& runner) {
#ifdef __APPLE__
  (void)runner;
  return Backend::Scutil;
#else
  SystemView view;
  view.resolvectl = proc::lookPath("resolvectl").has_value();
  view.resolvconf = proc::lookPath("resolvconf").has_value();
  // A failed read leaves linkTarget empty, as for a plain file, and Choose then goes by the
  // content.
  if (auto state = ReadFileState(runner.resolvConf)) view.linkTarget = state->target;
  // Through the link: the stub's and resolvconf's own files name themselves.
  if (auto text = files::read(runner.resolvConf)) view.content = *text;
  return Choose(view);
#endif
}

Status Apply(const Plan& plan, Backend backend, const Runner& runner, const Recorder& recorder,
             Applied& applied) {
  // Checked before anything is recorded or run, so a refused plan leaves both the system and the
  // record as they were.
  if (auto st = Validate(plan); !st) return st;
  if (backend == Backend::File) return applyFile(plan, runner, recorder, applied);
  applied.backend = backend;
  applied.interface = plan.interface;
  // One record covers all the steps below: the undo commands need no more than the back-end and
  // the interface.
  if (auto st = record(recorder, applied); !st) return st;
  switch (backend) {
    case Backend::Resolvconf:
      return runStep(runner, ResolvconfAdd(plan.interface), ResolvConfText(plan));
    case Backend::Resolved:
      // The first failure stops the sequence with earlier settings still on the link. The record
      // already names them, and the single revert in Restore clears them all.
      for (const auto& argv : ResolvedSet(plan))
        if (auto st = runStep(runner, argv); !st) return st;
      return {};
    case Backend::Scutil:
      return runStep(runner, {"scutil"}, ScutilSet(plan));
    case Backend::File:
      break;
  }
  return {};
}

Result<bool> Reassert(const Runner& runner, const Recorder& recorder, Applied& applied) {
  if (applied.backend != Backend::File) return false;
  auto current = ReadFileState(runner.resolvConf);
  if (!current) return fail(current.error());
  // A deleted resolver file is not ours either: Missing becomes the original, and Restore will
  // then remove our file.
  if (isOurs(*current, applied)) return false;
  applied.original = *current;
  if (auto st = record(recorder, applied); !st) return fail(st.error());
  // Writes the recorded text, not one built from a plan, so isOurs recognises it on the next call.
  if (auto st = WriteFileState(runner.resolvConf, oursWith(applied.ours)); !st)
    return fail(wrap("replace " + runner.resolvConf, st.error()));
  return true;
}

Status Restore(const Applied& applied, const Runner& runner) {
  if (!applied.backend) return {};
  switch (*applied.backend) {
    case Backend::File: {
      if (!applied.original) return {};
      auto current = ReadFileState(runner.resolvConf);
      if (!current) return fail(current.error());
      // Also makes a repeated restore harmless: the second run finds the original back in place
      // and stops here.
      if (!isOurs(*current, applied)) return {};
      if (auto st = WriteFileState(runner.resolvConf, *applied.original); !st)
        return fail(wrap("restore " + runner.resolvConf, st.error()));
      return {};
    }
    case Backend::Resolvconf:
      // The last argument holds the message for an entry that is already gone, which a repeated
      // restore has to tolerate.
      return runStep(runner, ResolvconfDel(applied.interface), {}, {"No resolv.conf for interface"});
    case Backend::Resolved:
      // The link goes with the tunnel, and its settings with it.
      return runStep(runner, ResolvedRevert(applied.interface), {},
                     {"No such device", "Failed to resolve interface", "Unknown interface"});
    case Backend::Scutil:
      return runStep(runner, {"scutil"}, ScutilRemove(), {"No such key"});
  }
  return {};
}

std::vector<std::string> LANNameservers(const Applied& applied, const Runner& runner) {
  // Goes by the record alone; the resolver file is not compared with ours here.
  if (applied.backend == Backend::File && applied.original) {
    const FileState& o = *applied.original;
    if (o.kind == FileState::Kind::File) return netfix::NameserversIn(o.content);
    // A relative target counts from the resolver file's directory, not the working directory: with
    // /etc/resolv.conf, ../run/x means /etc/../run/x.
    if (o.kind == FileState::Kind::Symlink) {
      // Whoever owns the link's target (a network manager) keeps it up to date.
      std::string target =
          o.target.starts_with("/") ? o.target : files::join(files::dirName(runner.resolvConf), o.target);
      return netfix::ReadNameservers(target);
    }
    // The original was Missing, so the system had no nameservers of its own to report.
    return {};
  }
  return netfix::ReadNameservers(runner.resolvConf);
}

}  // namespace dns
