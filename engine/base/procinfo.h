#pragma once
// Telling one process from another that later got the same pid: the executable the kernel reports
// for it plus the moment it started.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace procinfo {

struct Identity {
  std::string executable;  // as the kernel reports it (a script shows its interpreter)
  uint64_t startTime = 0;  // in the kernel's own unit; only compared, never interpreted
  bool operator==(const Identity&) const = default;
};

// The identity of a live process, or nothing when there is no such process (or it is a zombie).
std::optional<Identity> identify(pid_t pid);

// True while a process of the group `group` has not ended. The kernel keeps counting a member that
// has ended until its parent reaps it, and an orphan's new parent (init) may take its time; such
// zombies are not counted here.
bool groupHasLiveMembers(pid_t group);

// True when `pid` is alive and still the process that `expected` describes.
bool isSameProcess(pid_t pid, const Identity& expected);

// True when `pid` is alive, started at `startTime`, and runs the file `program`. For a binary the
// kernel's executable must be that file. A script shows its interpreter as the executable, so
// there the executable must be the interpreter that the script's own "#!" line names (through
// "env" as well) and the script must be the argument that the kernel put right after it. The
// argument vector alone is never enough: a process writes its own, and any process may name any
// file there; the interpreter check ties it to the script's first line.
bool runsProgram(pid_t pid, uint64_t startTime, const std::string& program);

namespace detail {
// The fields of /proc/<pid>/stat that are read here; nothing when the text is not such a line
// (cut short, or a number that is not one).
struct Stat {
  char state = 0;  // 'R', 'S', … ; 'Z' for a zombie
  pid_t group = 0;
  uint64_t startTime = 0;
};
std::optional<Stat> parseStat(std::string_view text);

// Where a script's path sits in the argument vector of its running interpreter, and which
// interpreter that is, as its "#!" line says: "#!/bin/sh -e" gives {"/bin/sh", 2} (argv is
// "/bin/sh" "-e" SCRIPT …); "#!/usr/bin/env python3" gives {"python3", 1} (env has run "python3"
// SCRIPT …, and "python3" is looked up on PATH). Nothing for a file without a usable "#!" line.
struct ScriptStart {
  std::string interpreter;
  size_t scriptIndex = 0;
};
std::optional<ScriptStart> scriptStart(const std::string& firstLine);
}  // namespace detail

}  // namespace procinfo
