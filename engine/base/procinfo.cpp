#include "base/procinfo.h"

#include <unistd.h>

#include <climits>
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

}  // namespace

bool runsProgram(pid_t pid, uint64_t startTime, const std::string& program) {
  auto now = identify(pid);
  if (!now || now->startTime != startTime) return false;
  if (now->executable == program) return true;
  auto args = arguments(pid);
  // The interpreter's own options come first; the script is the first argument that names a file.
  for (size_t i = 1; i < args.size() && i < 4; ++i) {
    if (args[i] == program) return true;
  }
  return false;
}

bool isSameProcess(pid_t pid, const Identity& expected) {
  auto now = identify(pid);
  return now && *now == expected;
}

}  // namespace procinfo
