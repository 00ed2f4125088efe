#pragma once
// The service: a unix stream socket that speaks the control protocol (daemon/protocol.h) and runs
// at most one connection at a time. A connection is a run of this same executable in its terminal
// form, a child process with the password on its standard input and the request's other fields as
// flags; its log lines become log events, and what it publishes on its state descriptor (-state-fd)
// becomes state events, so that no log text can pass for a state. Running it as a
// child keeps everything the terminal run does (crash recovery, the data-directory lock, the
// teardown on a signal) in one place, and an engine run that ends the process cannot end the
// service.
//
// Who may do what is decided once, when a client connects, from the credentials the kernel
// recorded for it: root and members of the control group may connect and disconnect and see the
// engine's log; everyone else may ask for the state and follow it. Root and the group are never
// refused for lack of room; every other user holds at most a few connections (and all of them
// together a bounded number), and one that sends no request for `idleTimeout` is closed unless it
// follows the events as they come. Requests are read one line at a time and never block the
// service: a line longer than kMaxLine ends that client, a client that stops reading while its
// queue grows past a limit is dropped, and a client that goes away mid-request leaves nothing
// behind.
//
// Disconnecting sends SIGTERM to the run, which tears down as in the terminal; a run that has not
// ended after `stopGrace` is killed with its process group and the service runs `-cleanup` over
// the data directory. Before it takes any request the service runs that same `-cleanup` once, so
// that a run killed with the previous service is undone first. A termination signal to the service
// stops a running connection the same way and then ends the service.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace service {

struct Config {
  std::string socketPath;
  gid_t controlGroup = 0;
  std::string dataDir;                // root-owned; every run keeps its state here
  std::string engine;                 // this executable, as every run starts it
  std::vector<std::string> runFlags;  // given to every run as well (-freeturn, -no-update, …)
  std::chrono::milliseconds stopGrace = std::chrono::seconds(20);
  // A client of a user outside the control group that sends no request for this long is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
};

// The platform's places: the control socket and the data directory of the service.
std::string DefaultSocketPath();
std::string DefaultDataDir();

// Makes the socket's directory (root's, writable by nobody else), replaces a stale socket, and
// listens with mode 0666: everyone may connect, and the credentials decide what they may do.
// An error when another service already listens there.
Result<int> Listen(const std::string& socketPath);

// Serves on `listenFd` until a termination signal; removes the socket on the way out. The status
// the process exits with.
int Serve(const Config& config, int listenFd);

}  // namespace service

namespace service {

// What -daemon was given on the command line.
struct Options {
  std::string socketPath;
  std::string controlGroup;
  std::string dataDir;                // empty: DefaultDataDir()
  std::vector<std::string> runFlags;  // passed on to every run
};

// -daemon: checks that it runs as root, that its data directory and its own executable are root's
// alone, listens and serves. The status the process exits with; errors are logged.
int RunService(const Options& options);

// -install-daemon (macOS): copies this executable to a root-owned place, writes the launchd
// property list and loads it. Elsewhere it explains that the package installs the service.
int InstallDaemon();

}  // namespace service

namespace service {

// The launchd property list that starts `binary -daemon` at boot and again after a failure.
std::string LaunchdPlist(const std::string& binary);

}  // namespace service
