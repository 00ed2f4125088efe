#include "peerroute/routetool.h"

#include <algorithm>

#include "base/strings.h"

namespace peerroute::detail {
namespace {

// macOS: `route -n get default` prints "gateway: X" among other lines.
std::optional<std::string> macGateway(std::string_view output) {
  for (const auto& piece : str::split(output, "\n")) {
    std::string_view line = str::trimView(piece);
    if (line.starts_with("gateway:")) return str::trim(line.substr(8));
  }
  return std::nullopt;
}

// macOS: `route -n get -host A` answers with the route that A would take; only one whose
// destination is A itself is a host route.
std::string macHostGateway(std::string_view output, const std::string& addr) {
  std::string destination, gateway;
  for (const auto& piece : str::split(output, "\n")) {
    std::string_view line = str::trimView(piece);
    if (line.starts_with("destination:")) destination = str::trim(line.substr(12));
    if (line.starts_with("gateway:")) gateway = str::trim(line.substr(8));
  }
  if (destination != addr) return "";
  return str::contains(output, "REJECT") || str::contains(output, "BLACKHOLE") ? std::string(kRejected)
                                                                               : gateway;
}

// Linux: far above the metrics that systems give their own routes, none of which are host routes
// of our addresses anyway.
constexpr uint32_t kLinuxFailMetric = 65535;

// Linux: `ip -4 route show exact A/32` prints "A via G dev IF …", or nothing. The fail route kept
// behind a pin is not the pin: an address with only that one has no host route of ours to judge.
std::string linuxHostGateway(std::string_view output, const std::string& addr) {
  for (const auto& piece : str::split(output, "\n")) {
    auto f = str::fields(piece);
    if (isFailRoute(f)) continue;
    if (f.size() >= 3 && (f[0] == addr || f[0] == addr + "/32") && f[1] == "via") return f[2];
    if (f.size() >= 2 && (f[0] == "unreachable" || f[0] == "blackhole") &&
        (f[1] == addr || f[1] == addr + "/32"))
      return std::string(kRejected);
  }
  return "";
}

const RouteCommands kMac = {
    [] {
      return std::vector<std::string>{"route", "-n", "get", "default"};
    },
    macGateway,
    [](const std::string& addr, const std::string& gw) {
      return std::vector<std::string>{"route", "-n", "add", "-host", addr, gw};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"route", "-n", "delete", "-host", addr};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"route", "-n", "get", "-host", addr};
    },
    macHostGateway,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    0,
    nullptr,
    nullptr,
};

// Linux: `ip -4 route show default` prints "default via X dev IF ..."; a default route without a
// gateway (a point-to-point device) names none and is passed over.
std::optional<std::string> linuxGateway(std::string_view output) {
  for (const auto& piece : str::split(output, "\n")) {
    auto f = str::fields(piece);
    if (f.size() >= 3 && f[0] == "default" && f[1] == "via") return f[2];
  }
  return std::nullopt;
}

// Linux: `ip -force -batch -` prints a failed line's message and then "Command failed -:N", N
// counting input lines from 1.
std::optional<std::vector<std::string>> linuxBatchMessages(std::string_view output, size_t lines) {
  constexpr std::string_view kMarker = "Command failed -:";
  std::vector<std::string> messages(lines);
  std::string said;  // what came since the previous marker
  bool named = false;
  for (const auto& piece : str::split(output, "\n")) {
    std::string_view line = str::trimView(piece);
    if (!line.starts_with(kMarker)) {
      if (!line.empty()) said += said.empty() ? std::string(line) : "\n" + std::string(line);
      continue;
    }
    named = true;
    size_t number = 0;
    for (char c : line.substr(kMarker.size())) {
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<size_t>(c - '0');
    }
    if (number >= 1 && number <= lines) messages[number - 1] = said.empty() ? "failed" : said;
    said.clear();
  }
  if (!named) return std::nullopt;
  return messages;
}

const RouteCommands kLinux = {
    [] {
      return std::vector<std::string>{"ip", "-4", "route", "show", "default"};
    },
    linuxGateway,
    [](const std::string& addr, const std::string& gw) {
      return std::vector<std::string>{"ip", "-4", "route", "add", addr + "/32", "via", gw};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"ip", "-4", "route", "del", addr + "/32"};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"ip", "-4", "route", "show", "exact", addr + "/32"};
    },
    linuxHostGateway,
    [] {
      return std::vector<std::string>{"ip", "-4", "-force", "-batch", "-"};
    },
    [](const std::string& addr, const std::string& gw) {
      return "route add " + addr + "/32 via " + gw + "\n";
    },
    [](const std::string& addr) { return "route del " + addr + "/32\n"; },
    linuxBatchMessages,
    [](const std::vector<std::string>& argv) {
      // "ip -4 route …" is read as "route …" by `ip -4 -batch -`.
      std::vector<std::string> words(argv.begin() + std::min<size_t>(2, argv.size()), argv.end());
      return str::join(words, " ") + "\n";
    },
    kLinuxFailMetric,
    [](const std::string& addr) {
      return std::vector<std::string>{
          "ip",          "-4",         "route",  "replace",
          "unreachable", addr + "/32", "metric", std::to_string(kLinuxFailMetric)};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{
          "ip",          "-4",         "route",  "del",
          "unreachable", addr + "/32", "metric", std::to_string(kLinuxFailMetric)};
    },
};

// macOS: `route change` leaves a route's reject flag as it was, so a reject route makes way for a
// route via a gateway by a delete and an add.
const FollowCommands kMacFollow = {
    [] {
      return std::vector<std::string>{"netstat", "-rn", "-f", "inet"};
    },
    [](const std::string& addr, const std::string& gw) {
      return std::vector<std::string>{"route", "-n", "change", "-host", addr, gw};
    },
    [](const std::string& addr, const std::string& gw) {
      return std::vector<std::string>{"route", "-n", "add", "-host", addr, gw};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"route", "-n", "change", "-host", addr, "127.0.0.1", "-reject"};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"route", "-n", "add", "-host", addr, "127.0.0.1", "-reject"};
    },
    true,
};

// Linux: "replace" swaps the route in one step, whatever its type was, and adds it when missing.
const FollowCommands kLinuxFollow = {
    [] { return std::vector<std::string>{"ip", "-4", "route", "show", "table", "main"}; },
    [](const std::string& addr, const std::string& gw) {
      return std::vector<std::string>{"ip", "-4", "route", "replace", addr + "/32", "via", gw};
    },
    [](const std::string& addr, const std::string& gw) {
      return std::vector<std::string>{"ip", "-4", "route", "replace", addr + "/32", "via", gw};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"ip", "-4", "route", "replace", "unreachable", addr + "/32"};
    },
    [](const std::string& addr) {
      return std::vector<std::string>{"ip", "-4", "route", "replace", "unreachable", addr + "/32"};
    },
    false,
};

}  // namespace

bool isFailRoute(const std::vector<std::string>& fields) {
  if (fields.empty() || fields[0] != "unreachable") return false;
  auto metric = std::find(fields.begin(), fields.end(), "metric");
  return metric != fields.end() && metric + 1 != fields.end() &&
         *(metric + 1) == std::to_string(kLinuxFailMetric);
}

const RouteCommands& routeCommands(RouteTool tool) {
  return tool == RouteTool::MacOS ? kMac : kLinux;
}

const FollowCommands& followCommands(RouteTool tool) {
  return tool == RouteTool::MacOS ? kMacFollow : kLinuxFollow;
}

}  // namespace peerroute::detail

namespace peerroute {

RouteTool systemRouteTool() {
#ifdef __APPLE__
  return RouteTool::MacOS;
#else
  return RouteTool::Linux;
#endif
}

}  // namespace peerroute
