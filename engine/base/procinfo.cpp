#include "base/procinfo.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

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

std::optional<Identity> identify(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  char exe[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;  // gone, or a zombie
  std::ifstream statFile(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it are plain.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Field 22 of the file (start time) is the 20th after the command name.
  if (fields.size() < 20 || fields[0] == "Z") return std::nullopt;
  return Identity{std::string(exe, static_cast<size_t>(n)), std::stoull(fields[19])};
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
    std::ifstream statFile(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent, pgrp;
    if (!(rest >> state >> parent >> pgrp)) continue;
    if (pgrp == std::to_string(group) && state != "Z" && state != "X") {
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
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  for (std::string arg; std::getline(f, arg, '\0');) args.push_back(arg);
#else
  (void)pid;
#endif
  return args;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The file's first line, as the kernel reads it for "#!".
std::string firstLine(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string line;
  std::getline(f, line);
  return line.size() > 256 ? std::string() : line;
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
