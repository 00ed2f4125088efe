#pragma once
// Telling one process from another that later got the same pid: the executable the kernel reports
// for it plus the moment it started.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace procinfo {

struct Identity {
  std::string executable;  // as the kernel reports it (a script shows its interpreter)
  uint64_t startTime = 0;  // in the kernel's own unit; only compared, never interpreted
  bool operator==(const Identity&) const = default;
};

// The identity of a live process, or nothing when there is no such process (or it is a zombie).
std::optional<Identity> identify(pid_t pid);

// True when `pid` is alive and still the process that `expected` describes.
bool isSameProcess(pid_t pid, const Identity& expected);

// True when `pid` is alive, started at `startTime`, and runs `program`: as its executable, or as the
// script its interpreter was started with (the kernel reports the interpreter as the executable
// of a script, and an "env" in the shebang line changes it once more after the start).
bool runsProgram(pid_t pid, uint64_t startTime, const std::string& program);

}  // namespace procinfo
