/*
 * Turns the argument vector into a Flags value and chooses the run mode from it, with one table of
 * flag definitions serving both the parser and the help list, so a new flag is added in one place.
 * The parser first writes the string defaults into the result, then walks the arguments from left
 * to right and stores each value through the accessor held in its table row. Nothing here prints
 * or exits: complaints go back as text or a failed Status, and the caller decides what to do. The
 * mode and address checks take plain strings, which the caller trims first.
 */
#include "app/flags.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/strings.h"
#include "daemon/server.h"

namespace app {
namespace {

// One row of the flag table. isBool decides which accessor is filled: a string flag has setString
// and a null boolField, a boolean has boolField and an empty setString, so code must test isBool
// before using either.
struct FlagDef {
  std::string name;
  std::string usage;
  bool isBool;
  std::string defaultValue;  // string flags only
  std::function<void(Flags&, const std::string&)> setString;
  bool Flags::*boolField = nullptr;
  bool hidden = false;  // accepted, never listed
};

#if defined(__APPLE__)
// The built-in group of administrator accounts on macOS. It is the default of -control-group, so
// the help output shows it too.
constexpr const char* kControlGroup = "admin";
#else
constexpr const char* kControlGroup = "zepra-tunlet";
#endif

// Registered in this order; the help output sorts them by name.
std::vector<FlagDef> definitions(const std::string& defaultAPI) {
  // The member pointer is captured by value, so a row can outlive this call and write into
  // whichever Flags it is later given.
  auto str = [](std::string name, std::string Flags::*field, std::string usage, std::string def = "") {
    return FlagDef{std::move(name),
                   std::move(usage),
                   false,
                   std::move(def),
                   [field](Flags& f, const std::string& v) { f.*field = v; },
                   nullptr};
  };
  auto boolean = [](std::string name, bool Flags::*field, std::string usage) {
    return FlagDef{std::move(name), std::move(usage), true, "", nullptr, field};
  };
  // The usage text stays empty because flagList() skips hidden rows before it reads it.
  auto hiddenBoolean = [](std::string name, bool Flags::*field) {
    return FlagDef{std::move(name), "", true, "", nullptr, field, true};
  };
  return {
      str("login", &Flags::login, "panel login (optional if cached session / offline -key / -cache-tunnel)"),
      str("password", &Flags::password, "panel password (needed for first login or expired token)"),
      boolean("password-stdin", &Flags::passwordStdin,
              "read the panel password from the first line of standard input"),
      str("api", &Flags::api, "panel API base URL", defaultAPI),
      str("key", &Flags::key, "key name (e.g. wg-turn:mykey) or id; default: first WG-Turn key"),
      str("service", &Flags::service, "service_name for R-ERUZ (default: from key before ':')"),
      str("data-dir", &Flags::dataDir, "data directory (default: /opt/zepra-tunlet-client)"),
      str("freeturn", &Flags::freeturn, "path to free-turn binary (disables update checks)"),
      boolean("no-update", &Flags::noUpdate, "do not check/download free-turn updates"),
      str("freeturn-version", &Flags::freeturnVersion,
          "pin free-turn release tag (e.g. v3.1.1); empty = latest"),
      str("listen", &Flags::listen, "override local UDP listen (default from R-ERUZ config)"),
      boolean("cache-tunnel", &Flags::cacheTunnel,
              "use cached auth/key/xturn only — no login/download; bring tunnel up"),
      boolean("version", &Flags::version, "print version and exit"),
      boolean("cleanup", &Flags::cleanup,
              "undo what a killed engine left behind (routes, relay client, tunnel) and exit"),
      boolean("daemon", &Flags::daemon,
              "run as the privileged service that the desktop panel controls (needs root)"),
      str("control", &Flags::control, "control socket of the service", service::DefaultSocketPath()),
      str("control-group", &Flags::controlGroup,
          "group whose members may connect and disconnect through the service", kControlGroup),
      boolean("install-daemon", &Flags::installDaemon,
              "macOS: copy this binary to a root-owned place and start it as the service (needs root)"),
      boolean("keep-ipv6", &Flags::keepIPv6,
              "leave IPv6 outside the tunnel, unprotected (by default it is blocked while connected)"),
      boolean(
          "lan-dns", &Flags::lanDNS,
          "leave DNS to the LAN's resolvers (by default the key's DNS servers are used through the tunnel)"),
      boolean("strict", &Flags::strict,
              "strict mode: block everything outside the tunnel but the relay, DNS, DHCP and the LAN"),
      boolean("reconnect-after-restart", &Flags::reconnectAfterRestart,
              "with -connect: the service brings this connection back after the computer restarts"),
      boolean("status", &Flags::status, "print the service's connection state and details and exit"),
      boolean("json", &Flags::json, "print the state as JSON (with -status, -connect, -disconnect)"),
      boolean("connect", &Flags::connect,
              "ask the service to connect (with -login, -key, -api, -cache-tunnel, -keep-ipv6, -strict, -lan-dns, "
              "-reconnect-after-restart; the password from -password-stdin or the service's saved session) and "
              "wait until connected"),
      boolean("disconnect", &Flags::disconnect, "ask the service to disconnect and wait until it has"),
      boolean("list-keys", &Flags::listKeys,
              "print the cached WireGuard-Turn key list (of -login, else the last account) as JSON and exit"),
      str("state-fd", &Flags::stateFd,
          "write each connection state as one JSON line on this open descriptor (for a program that runs "
          "the engine)"),
      hiddenBoolean("service-run", &Flags::serviceRun),
  };
}

// The values a boolean flag accepts after "=".
std::optional<bool> parseBool(const std::string& v) {
  // The match is exact: "True" and "TRUE" are accepted, while "tRUE", "yes" and an empty value
  // give nullopt, which the parser reports as malformed.
  static const std::vector<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), v) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), v) != no.end()) return false;
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseFlags(const std::vector<std::string>& args, const std::string& defaultAPI) {
  ParsedCommandLine out;
  auto defs = definitions(defaultAPI);
  // Defaults go in before any argument is read, so a given flag simply overwrites them. Booleans
  // are skipped because their setString is empty and calling it would throw; their defaults are
  // the initializers in Flags.
  for (const auto& d : defs)
    if (!d.isBool) d.setString(out.flags, d.defaultValue);

  // Returns a copy of the result, including flags stored before the bad one, so callers must look
  // at the outcome before using the flags.
  auto malformed = [&](std::string message) {
    out.outcome = ParseOutcome::Malformed;
    out.message = std::move(message);
    return out;
  };

  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a plain word ends the parsing with the outcome still Ok,
    // and what follows is left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    // Catches a third dash and a missing name: "---x" leaves "-x" and "-=v" leaves "=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return malformed("bad flag syntax: " + arg);
    // From here i points past the flag, at the argument a string flag may take as its value.
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto def = std::find_if(defs.begin(), defs.end(), [&](const FlagDef& d) { return d.name == name; });
    if (def == defs.end()) {
      // Help ends the parsing at once, but an earlier bad flag has already won: "-nope -h" is
      // malformed, "-version -h" is help.
      if (name == "h" || name == "help") {
        out.outcome = ParseOutcome::Help;
        return out;
      }
      return malformed("flag provided but not defined: -" + name);
    }
    // A boolean does not look at the next argument: in "-json false" the flag becomes true and
    // "false" then ends the parsing.
    if (def->isBool) {
      bool on = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed)
          return malformed("invalid boolean value " + str::quote(*value) + " for -" + name + ": parse error");
        on = *parsed;
      }
      out.flags.*(def->boolField) = on;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return malformed("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-login -key x" sets login to "-key",
      // and "x" then stops the loop.
      value = args[i++];
    }
    def->setString(out.flags, *value);
    // Set here rather than in setString, so the empty default written at the start does not count
    // as a given password.
    if (name == "password") out.flags.passwordGiven = true;
  }
  return out;
}

std::string flagList(const std::string& defaultAPI) {
  auto defs = definitions(defaultAPI);
  // Sorts this call's own copy of the table, which leaves the registration order elsewhere
  // untouched.
  std::sort(defs.begin(), defs.end(), [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  std::string out;
  for (const auto& d : defs) {
    if (d.hidden) continue;
    out += "  -" + d.name;
    if (!d.isBool) out += " string";
    out += "\n    \t" + d.usage;
    // An empty default is not printed.
    if (!d.isBool && !d.defaultValue.empty()) out += " (default " + str::quote(d.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

std::string noModeUsage() {
  return "usage:\n"
         "  zepra-tunlet -login USER [-password PASS] [options]\n"
         "  zepra-tunlet -key SERVICE:NAME   # offline, uses cached key conf\n"
         "  zepra-tunlet -cache-tunnel       # reconnect from auth+key cache only\n"
         "  zepra-tunlet -status [-json]     # ask the running service\n"
         "  zepra-tunlet -connect [-login USER -password-stdin] [-key NAME]\n"
         "  zepra-tunlet -disconnect\n"
         "\n"
         "Requires wg/wg-quick, or WireGuard.app on macOS (manual .conf import). Not wireguard-go.\n";
}

Status checkAPIBase(const std::string& base) {
  const std::string lower = str::toLower(base);
  const size_t schemeEnd = str::startsWith(lower, "https://") ? 8 : str::startsWith(lower, "http://") ? 7 : 0;
  if (schemeEnd == 0) {
    return fail("-api " + str::quote(base) +
                ": the panel API address must begin with https:// (or http:// for a panel on this machine)");
  }
  const std::string_view rest = std::string_view(base).substr(schemeEnd);
  if (rest.empty() || rest.find_first_of("/?#") == 0) {
    return fail("-api " + str::quote(base) + ": the panel API address names no host");
  }
  return {};
}

Mode chooseMode(bool cacheTunnel, const std::string& login, const std::string& password,
                const std::string& key) {
  // The order is the precedence. -cache-tunnel wins over everything, and a login or password alone
  // selects Online, so "-login u -key k" signs in; a key selects Offline when it comes without
  // either.
  if (cacheTunnel) return Mode::CacheTunnel;
  if (!login.empty() || !password.empty()) return Mode::Online;
  if (!key.empty()) return Mode::Offline;
  return Mode::None;
}

}  // namespace app
