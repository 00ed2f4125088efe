#pragma once
// The service from a terminal: -status, -connect and -disconnect speak the control protocol
// (daemon/protocol.h) over the control socket, as the panel does. The service alone decides who
// may do what, from the socket's credentials, so a member of the control group needs no sudo and
// this side checks nothing a user could get round.
//
// -connect and -disconnect follow the state until it settles: connected (or failed) after a
// connect, idle after a disconnect. A termination signal ends the wait only; the service goes on
// with what it was asked. The password travels in the request alone, never in an argument.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "daemon/protocol.h"

namespace service {

enum class Command { Status, Connect, Disconnect };

struct ClientOptions {
  Command command = Command::Status;
  std::string socketPath;
  std::string controlGroup;  // the usual control group, named when the service refuses
  bool json = false;         // state objects, one a line, instead of text
  ConnectRequest connect;    // Command::Connect only
  // How long a service may take for its first answer, and a disconnect to end the run.
  std::chrono::milliseconds answerWait = std::chrono::seconds(10);
  std::chrono::milliseconds disconnectWait = std::chrono::seconds(60);
};

// Runs one command; states go to `out`, errors to `err`. The status the process exits with:
// 0 when the command did what it says (-status: an answer came), 1 otherwise.
int RunClient(const ClientOptions& options, std::FILE* out, std::FILE* err);

// A state event (its "v" and "event" members are ignored) as lines for a person: the state and
// what it says (phase, reason, error) first, then its details, one a line ("  received: 4.0 KiB,
// sent: 1.2 MiB"), times in UTC and ages counted to `now` (Unix seconds). A state this build cannot
// decode is shown as it came: the state's word, then every other member as "  name: value".
std::string DescribeState(const std::string& eventLine);
std::string DescribeState(const std::string& eventLine, int64_t now);

// The state event as the state object alone: the event without "v" and "event", one line.
std::string StateObject(const std::string& eventLine);

// The control socket as a connected descriptor, or an error that says what to do about it.
Result<int> Dial(const std::string& socketPath);

}  // namespace service
