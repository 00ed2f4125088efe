#pragma once
// The engine's command line: its flags, the help and usage texts, and the mode they select.
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

struct Flags {
  std::string login;
  std::string password;
  std::string api;
  std::string key;
  std::string service;
  std::string dataDir;
  std::string freeturn;
  bool noUpdate = false;
  std::string freeturnVersion;
  std::string listen;
  bool cacheTunnel = false;
  bool version = false;
  bool passwordStdin = false;
  bool cleanup = false;        // only undo what a killed engine left behind, then exit
  bool passwordGiven = false;  // -password appeared on the command line, even with an empty value
  bool daemon = false;         // serve the control socket as the privileged service
  std::string control;         // the service's control socket
  std::string controlGroup;    // who besides root may connect and disconnect through it
  bool installDaemon = false;  // install and start the service (macOS)
  bool keepIPv6 = false;       // leave IPv6 outside the tunnel on purpose instead of blocking it
  bool strict = false;         // while connected, nothing but the tunnel's own traffic leaves in the clear
  bool lanDNS = false;         // leave name resolution to the LAN's resolvers, as if the key named none
  bool reconnectAfterRestart = false;  // -connect: the service brings it back after the machine restarts
  // Commands to the running service, over -control.
  bool status = false;
  bool connect = false;
  bool disconnect = false;
  bool json = false;      // -status (and the others) print state objects
  bool listKeys = false;  // print the cached key list as JSON and exit
  std::string stateFd;    // the descriptor the run publishes its states on (app/publish.h)
  // Not listed: a run started by the service. Every program it starts, and its data directory,
  // must be root's alone.
  bool serviceRun = false;
};

enum class ParseOutcome { Ok, Help, Malformed };

struct ParsedCommandLine {
  ParseOutcome outcome = ParseOutcome::Ok;
  Flags flags;
  std::string message;  // the parser's complaint for a malformed command line
};

// Parses the arguments after the program name. Flags take one or two dashes; a string value follows
// as the next argument or after "="; a boolean is true alone or with "=true", "=false" turns it
// off. Parsing stops at the first argument that is not a flag, or after "--".
// `defaultAPI` is the default of -api.
ParsedCommandLine parseFlags(const std::vector<std::string>& args, const std::string& defaultAPI);

// The flag list: one entry per flag, sorted by name, as the help output shows it.
std::string flagList(const std::string& defaultAPI);

// The text printed when the command line selects no mode (the flag list follows it).
std::string noModeUsage();

// Refuses a panel address that is not an http:// or https:// URL with a host. Without this an
// address typed without its scheme ends as some unrelated transport error far from its cause.
Status checkAPIBase(const std::string& base);

enum class Mode { None, Online, Offline, CacheTunnel };

// The mode for trimmed -login, -password and -key values.
Mode chooseMode(bool cacheTunnel, const std::string& login, const std::string& password,
                const std::string& key);

}  // namespace app
