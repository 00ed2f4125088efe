#pragma once
// The one way the engine starts another program: posix_spawn with an explicit argument vector
// (never a shell), an optional working directory and environment, an optional process group of
// its own, standard input from /dev/null or a pipe, and standard output plus standard error on one
// pipe. A background reaper waits for each child, so any number of threads may wait for the same
// child and a signal is never sent to a pid that has already been reaped (and could be reused).
// Children never see the build settings that hold secrets (ZEPRA_XTURN_TOKEN): they are left out of
// every child's environment, inherited or given.
// Stopping is one verb for every caller: a first signal, a grace period, SIGKILL, and a wait until
// nothing of the child's process group is left; output is split into lines by one reader with one
// cap on a line's length.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/procinfo.h"

namespace proc {

enum class Input { Null, Pipe, Inherit };
// Pipe: stdout and stderr together on one pipe that the caller reads.
// Forward: the same pipe, copied by the engine to its own standard output. The child never writes
// to whatever the engine's output is, so a reader of the engine that went away cannot kill the
// child with SIGPIPE halfway through its work; the copy goes on (and is dropped) after that.
enum class Output { Inherit, Pipe, Null, Forward };

// One descriptor besides the standard streams that a child is given: this process's `fd` becomes
// the child's descriptor `as` (3 or more), open across exec, whatever number `fd` has here and
// whichever other descriptors the spawn makes. Nothing else of this process reaches the child.
struct PassedFd {
  int fd = -1;
  int as = -1;
};

struct Options {
  std::vector<std::string> argv;  // argv[0] names the program; without a "/" it is looked up on PATH
  std::string cwd;                // empty: the engine's own working directory
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt: inherit
  bool newProcessGroup = false;                 // the child leads a new group whose id is its pid
  Input in = Input::Null;
  Output out = Output::Inherit;
  std::optional<PassedFd> pass;
};

// How a child is asked to end: `first` goes to its process group (or only to the child with
// `firstToChildOnly`, for a program that stops its own helpers in order), the group gets `grace`
// to end on it, then SIGKILL goes to all of it and the wait for it to be gone lasts `killWait`.
struct StopPlan {
  int first = SIGTERM;
  bool firstToChildOnly = false;
  std::chrono::milliseconds grace{3000};
  std::chrono::milliseconds killWait{2000};
};

enum class Stopped {
  OnRequest,  // gone within the grace period (or already gone)
  Killed,     // SIGKILL was needed, and then everything went
  Stuck,      // something was still there when the wait after SIGKILL ran out
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended the process
  int signal = 0;  // the terminating signal, or 0
  bool ok() const { return code == 0; }
  // "exit status 1", "signal: killed"
  std::string text() const;
};

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Read end of the combined output pipe (Output::Pipe), else -1. Owned by the child object;
  // takeOutput() hands ownership to the caller.
  int outputFd() const { return outFd_; }
  int takeOutput();
  // Write end of the standard input pipe (Input::Pipe), else -1.
  int inputFd() const { return inFd_; }
  void closeInput();

  // Blocks until the child has exited. Safe to call from several threads; all see one status.
  ExitStatus wait();
  // The status if the child exits within `timeout`, else nullopt.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  bool exited() const;

  // Signals the child, or its whole process group. Does nothing once the child is reaped.
  void signal(int sig);
  void signalGroup(int sig);

  // Ends the child by `plan` and waits until it is reaped and, when it leads a process group
  // (Options::newProcessGroup), until nothing in that group runs any more: what the child started
  // goes with it, even what outlived it. A child that is already gone is left as it is.
  Stopped terminate(const StopPlan& plan);

 private:
  friend Result<std::shared_ptr<Child>> spawn(const Options& opts);
  Child() = default;
  void reap();
  void forward(int fd);

  // The group is signalled through the child while it is not reaped; after that only while the
  // group has members, which keep its id from being given to anyone else.
  void sendToGroup(int sig);

  pid_t pid_ = -1;
  bool leadsGroup_ = false;
  int outFd_ = -1;
  int inFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool forwarding_ = false;  // Output::Forward: the copy has not reached the end of the pipe yet
  ExitStatus status_;
};

Result<std::shared_ptr<Child>> spawn(const Options& opts);

// Runs the program to its end. With Output::Pipe `output` holds everything it printed on
// standard output and standard error. The error is only for a program that could not be started.
struct RunResult {
  std::string output;
  ExitStatus status;
  // "exit status N" (or the signal) as an error, or success.
  Status asStatus() const;
};
Result<RunResult> run(Options opts);
// The same with `input` on the program's standard input (opts.in is taken as Input::Pipe). The
// input is written while the output is read, so a program that answers each line as it reads it
// (ip -batch) can never block on a full output pipe while the engine blocks on a full input pipe.
Result<RunResult> run(Options opts, std::string_view input);

// One step of changing the system through its tools (ip, nft, pfctl, resolvectl …): `prefix`
// then `argv` run to its end, with `input` on its standard input when there is any, in the C
// locale so that the tools' messages are in the words looked for. The prefix puts the tool
// elsewhere (tests give {"ip", "netns", "exec", NAME}) and is left out of every message.
Result<RunResult> runTool(const std::vector<std::string>& prefix, const std::vector<std::string>& argv,
                          std::string_view input = {});
// A tool that failed, as an error: "ip -4 route del …: exit status 2: RTNETLINK answers: …".
Error toolError(const std::vector<std::string>& argv, const RunResult& r);
// runTool as a step: success also when the tool failed with output that holds one of `harmless`,
// which means that the wanted state holds already (a route that is gone, a table already there).
Status runStep(const std::vector<std::string>& prefix, const std::vector<std::string>& argv,
               std::string_view input = {}, std::initializer_list<std::string_view> harmless = {});

// Ends a process group that this process did not start, one that a run which died left behind.
// `leaderIsOurs` tells whether the group's leader (pid `group`) is still the very process that was
// recorded; the first signal goes only while it is, so a pid the system has given to another
// program is never signalled. From then on the group's own members keep its id from being reused,
// so SIGKILL goes to whatever of it is left after the grace period. The group has ended when no
// member of it runs any more (an ended one that its new parent has not reaped yet does not count).
Stopped terminateGroup(pid_t group, const std::function<bool()>& leaderIsOurs, const StopPlan& plan);

// Sends `sig` to `pid` (with `wholeGroup`, to the group it leads: only when it leads one) while
// `pid` is still the process `expected` describes; a pid the system has given to another program
// is left alone. Returns at once; false when nothing was signalled.
bool signalIfSame(pid_t pid, const procinfo::Identity& expected, int sig, bool wholeGroup);

// Splits a child's output into lines, each without its "\n" and without a "\r" right before it.
// A line longer than kMaxLine is handed on once, as its first kMaxLine bytes marked `overlong`,
// and the rest of it is read and dropped up to its line end: the child never blocks on a full
// pipe, memory stays bounded, and the lines after it count as usual. The caller says what the
// over-long line becomes. A last line without a line end is handed on by finish().
class LineReader {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  using Sink = std::function<void(std::string_view text, bool overlong)>;

  explicit LineReader(Sink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view data);
  void finish();

 private:
  void complete(std::string_view line);
  void overlong(std::string_view line);

  Sink sink_;
  std::string partial_;  // a line begun in an earlier feed, at most kMaxLine + 1 bytes
  bool skipping_ = false;
};

// Reads `fd` until end of file.
std::string readAll(int fd);

// A signal's name as Go prints it: "interrupt", "terminated", "killed".
std::string signalName(int sig);

// The path PATH gives for `name`, as execvp would pick it; an error in Go's words when none does.
Result<std::string> lookPath(const std::string& name);

// The engine's environment without the secret build settings, with `extra` entries added last (an
// entry replaces one of the same name).
std::vector<std::string> environWith(const std::vector<std::string>& extra);

// From now on every program this process starts, and the file it is found at, must be root's
// alone (trust::rootOnly); any other is refused with "refusing to run PATH: REASON". A process
// with administrator rights that serves other users turns this on once, early; it stays on.
void requireRootOwnedPrograms();

// Whether a child may see this "NAME=value" entry.
bool passedToChildren(std::string_view entry);

}  // namespace proc
