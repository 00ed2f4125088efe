#include "base/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/files.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>  // SZOMB
#include <sys/proc_info.h>
#endif

namespace procinfo {

#if defined(__APPLE__)

std::optional<Identity> identify(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (pid <= 0 || proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return std::nullopt;
  if (info.pbi_status == SZOMB) return std::nullopt;
  return Identity{path, info.pbi_start_tvsec * 1000000ULL + info.pbi_start_tvusec};
}

#else

namespace {

// A file under /proc, read with plain read(2): a process that ends between the open and the read
// makes the read fail (ESRCH), and that is an answer ("gone"), never a reason to stop.
std::optional<std::string> readProcFile(const std::string& path) {
  auto text = files::read(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<Identity> identify(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  char exe[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;  // gone, or a zombie
  auto text = readProcFile(dir + "/stat");
  if (!text) return std::nullopt;
  auto stat = detail::parseStat(*text);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return Identity{std::string(exe, static_cast<size_t>(n)), stat->startTime};
}

#endif

#if defined(__APPLE__)

bool groupHasLiveMembers(pid_t group) {
  if (group <= 0 || (::killpg(group, 0) != 0 && errno != EPERM)) return false;
  // Room for a few more pids than there are now: the group may grow while it is listed.
  int bytes = proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), nullptr, 0);
  if (bytes <= 0) return true;  // cannot tell: count it as live, so that nobody stops waiting early
  std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 16);
  bytes = proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), pids.data(),
                        static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return true;
  pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
  for (pid_t pid : pids) {
    proc_bsdinfo info{};
    if (pid <= 0) continue;
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    if (info.pbi_status != SZOMB) return true;
  }
  return false;
}

#else

bool groupHasLiveMembers(pid_t group) {
  if (group <= 0 || (::killpg(group, 0) != 0 && errno != EPERM)) return false;
  // The kernel counts zombies as members; only a look at every process tells them apart.
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;  // cannot tell: count it as live, so that nobody stops waiting early
  bool live = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    auto text = readProcFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!text) continue;  // ended since the listing: not a member any more
    auto stat = detail::parseStat(*text);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(dir);
  return live;
}

#endif

namespace {

// The process's argument vector, where the platform shows it.
std::vector<std::string> arguments(pid_t pid) {
  std::vector<std::string> args;
#if !defined(__APPLE__)
  auto text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return args;
  // Each argument ends in a NUL byte.
  size_t start = 0;
  for (size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text->substr(start, end - start));
  }
  if (start < text->size()) args.push_back(text->substr(start));
#else
  (void)pid;
#endif
  return args;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The file's first line, as the kernel reads it for "#!"; empty when it is longer than that.
std::string firstLine(const std::string& path) {
  constexpr size_t kMax = 256;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[kMax + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view head(buf, got);
  size_t end = head.find('\n');
  if (end == std::string_view::npos) return got > kMax ? "" : std::string(head);
  return std::string(head.substr(0, end));
}

// An interpreter named without a "/" (after "env"), looked up on PATH as env does.
std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool runsScript(const Identity& now, pid_t pid, const std::string& program) {
  auto start = detail::scriptStart(firstLine(program));
  if (!start) return false;
  std::string interpreter = realPath(findOnPath(start->interpreter));
  if (interpreter.empty() || now.executable != interpreter) return false;
  auto args = arguments(pid);
  return args.size() > start->scriptIndex && args[start->scriptIndex] == program;
}

}  // namespace

namespace detail {

std::optional<Stat> parseStat(std::string_view text) {
  // The command name in parentheses may hold blanks and parentheses; the fields after the last
  // ")" are plain.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (fields.size() < 20) {
    size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field 3 of the file (state) is the first after the command name, field 5 (process group)
  // the third, field 22 (start time) the 20th.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  auto number = [](std::string_view f, auto& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && end == f.data() + f.size();
  };
  Stat stat;
  stat.state = fields[0][0];
  if (!number(fields[2], stat.group) || !number(fields[19], stat.startTime)) return std::nullopt;
  return stat;
}

std::optional<ScriptStart> scriptStart(const std::string& line) {
  if (!line.starts_with("#!")) return std::nullopt;
  std::istringstream words(line.substr(2));
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  if (parts.empty() || parts[0].front() != '/') return std::nullopt;
  const bool viaEnv = parts[0] == "/usr/bin/env" || parts[0] == "/bin/env";
  if (viaEnv) {
    // "env NAME": NAME runs the script as its first argument. Options of env change that; not ours.
    if (parts.size() != 2 || parts[1].front() == '-') return std::nullopt;
    return ScriptStart{parts[1], 1};
  }
  // The kernel passes everything after the interpreter as one argument.
  return ScriptStart{parts[0], parts.size() > 1 ? 2u : 1u};
}

}  // namespace detail

bool runsProgram(pid_t pid, uint64_t startTime, const std::string& program) {
  auto now = identify(pid);
  if (!now || now->startTime != startTime) return false;
  const std::string file = realPath(program);
  if (file.empty()) return false;
  if (now->executable == file) return true;
  return runsScript(*now, pid, program);
}

bool isSameProcess(pid_t pid, const Identity& expected) {
  auto now = identify(pid);
  return now && *now == expected;
}

}  // namespace procinfo
