#include "wireguard/conf.h"

#include <fmt/format.h>

#include <vector>

#include "base/ipaddr.h"
#include "base/strings.h"

namespace wireguard {
namespace {

constexpr std::string_view kMTULine = "MTU = 1280";

// Why ConfProblem refuses a configuration; the texts the user sees.
constexpr std::string_view kControlByte = "WireGuard configuration holds control byte 0x{:02X} on line {}";
constexpr std::string_view kNoInterface =
    "WireGuard configuration has no [Interface] section with a PrivateKey";
constexpr std::string_view kNoPeer = "WireGuard configuration has no [Peer] section";
constexpr std::string_view kPeerWithoutKey =
    "WireGuard configuration has a [Peer] section without a PublicKey";

enum class Section { None, Interface, Peer, Other };

// Lines end at "\n" only: a "\r" before it stays part of the line, so a line that passes through
// untouched keeps its original ending.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool isAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line as wg reads it, in lower case: NUL bytes gone (bash drops them while wg-quick reads the
// file), the comment cut off and every blank removed, wherever it stands.
std::string wgReading(std::string_view line) {
  std::string compact;
  for (char c : line.substr(0, line.find('#'))) {
    if (c != '\0' && !isAsciiBlank(c)) compact += c;
  }
  return str::toLower(compact);
}

bool isHeader(std::string_view reading) {
  return !reading.empty() && reading.front() == '[' && reading.back() == ']';
}

Section sectionOf(std::string_view header) {
  if (header == "[interface]") return Section::Interface;
  if (header == "[peer]") return Section::Peer;
  return Section::Other;
}

// "key=value" with a value, as wg requires of the keys.
bool hasValue(std::string_view reading, std::string_view key) {
  return reading.size() > key.size() + 1 && reading.starts_with(key) && reading[key.size()] == '=';
}

bool isRefusedByte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view listen) : endpointLine_("Endpoint = " + std::string(listen)) {}

  void line(std::string_view raw) {
    std::string_view trimmed = str::trimView(raw);
    std::string reading = wgReading(raw);
    if (isHeader(reading)) {
      closeSection();
      section_ = sectionOf(reading);
      out_.emplace_back(raw);
      return;
    }
    if (section_ == Section::Interface) {
      if (reading.starts_with("mtu")) return emitMTU();
      if (reading.starts_with("dns")) return;
      if (reading.starts_with("address")) return rewriteList(raw, trimmed);
    } else if (section_ == Section::Peer) {
      if (reading.starts_with("endpoint")) return emitEndpoint();
      if (reading.starts_with("allowedips")) return rewriteList(raw, trimmed);
    }
    out_.emplace_back(raw);
  }

  std::string finish() {
    closeSection();
    return str::join(out_, "\n");
  }

 private:
  // The flags are never reset: once any interface section has an MTU line (or any peer section
  // an endpoint line), later sections of that kind get nothing inserted.
  void closeSection() {
    if (section_ == Section::Interface && !wroteMTU_) emitMTU();
    if (section_ == Section::Peer && !wroteEndpoint_) emitEndpoint();
  }

  void emitMTU() {
    out_.emplace_back(kMTULine);
    wroteMTU_ = true;
  }

  void emitEndpoint() {
    out_.push_back(endpointLine_);
    wroteEndpoint_ = true;
  }

  void rewriteList(std::string_view raw, std::string_view trimmed) {
    size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
      out_.emplace_back(raw);
      return;
    }
    std::string kept = detail::filterIPv6List(trimmed.substr(eq + 1));
    if (kept.empty()) return;
    out_.push_back(str::trim(trimmed.substr(0, eq)) + " = " + kept);
  }

  std::string endpointLine_;
  std::vector<std::string> out_;
  Section section_ = Section::None;
  bool wroteMTU_ = false;
  bool wroteEndpoint_ = false;
};

}  // namespace

namespace detail {

std::string filterIPv6List(std::string_view list) {
  std::vector<std::string> kept;
  for (const auto& raw : str::split(list, ",")) {
    std::string entry = str::trim(raw);
    if (entry.empty() || entry == "::/0" || entry == "::/1" || entry == "8000::/1") continue;
    auto addr = ipaddr::parse(std::string_view(entry).substr(0, entry.find('/')));
    if (addr && addr->zone().empty()) {
      if (!addr->is4() && !addr->is4in6()) continue;
    } else if (str::contains(entry, ":") && !str::contains(entry, ".")) {
      // IPv6-looking text that is no valid address, a zoned one for instance.
      continue;
    }
    kept.push_back(std::move(entry));
  }
  return str::join(kept, ", ");
}

}  // namespace detail

std::string ConfProblem(std::string_view conf) {
  size_t lineNumber = 1;
  for (unsigned char c : conf) {
    if (isRefusedByte(c)) return fmt::format(kControlByte, c, lineNumber);
    if (c == '\n') ++lineNumber;
  }
  bool privateKey = false;
  bool anyPeer = false;
  bool peerKey = true;  // of the peer section being read
  Section section = Section::None;
  for (std::string_view raw : splitLines(conf)) {
    std::string reading = wgReading(raw);
    if (isHeader(reading)) {
      if (section == Section::Peer && !peerKey) return std::string(kPeerWithoutKey);
      section = sectionOf(reading);
      if (section == Section::Peer) {
        anyPeer = true;
        peerKey = false;
      }
    } else if (section == Section::Interface && hasValue(reading, "privatekey")) {
      privateKey = true;
    } else if (section == Section::Peer && hasValue(reading, "publickey")) {
      peerKey = true;
    }
  }
  if (section == Section::Peer && !peerKey) return std::string(kPeerWithoutKey);
  if (!privateKey) return std::string(kNoInterface);
  if (!anyPeer) return std::string(kNoPeer);
  return "";
}

std::string NormalizeForTurn(std::string_view conf, std::string_view listen) {
  if (listen.empty()) listen = kDefaultRelayListen;
  // A configuration without an interface section is not one we recognise: it is left as it came
  // (and ConfProblem keeps it from being run).
  auto lines = splitLines(conf);
  bool hasInterface = false;
  for (std::string_view line : lines) hasInterface = hasInterface || wgReading(line) == "[interface]";
  if (!hasInterface) return std::string(conf);
  Rewriter rw(listen);
  for (std::string_view line : lines) rw.line(line);
  return rw.finish();
}

std::vector<std::string> DNSFromConf(std::string_view conf) {
  std::vector<std::string> out;
  bool inInterface = false;
  for (std::string_view raw : splitLines(conf)) {
    std::string reading = wgReading(raw);
    if (isHeader(reading)) {
      inInterface = sectionOf(reading) == Section::Interface;
      continue;
    }
    if (!inInterface || !hasValue(reading, "dns")) continue;
    std::string_view text = raw.substr(0, raw.find('#'));
    size_t eq = text.find('=');
    if (eq != std::string_view::npos) out.push_back(str::trim(text.substr(eq + 1)));
  }
  return out;
}

std::string EndpointFromConf(std::string_view conf) {
  bool inPeer = false;
  for (std::string_view raw : splitLines(conf)) {
    std::string_view trimmed = str::trimView(raw);
    std::string reading = wgReading(raw);
    if (isHeader(reading)) {
      inPeer = reading == "[peer]";
      continue;
    }
    if (!inPeer || !reading.starts_with("endpoint")) continue;
    size_t eq = trimmed.find('=');
    if (eq != std::string_view::npos) return str::trim(trimmed.substr(eq + 1));
  }
  return "";
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
  std::string_view trimmed = str::trimView(endpoint);
  if (trimmed.empty()) return false;
  std::string host(trimmed);
  if (auto hp = ipaddr::splitHostPort(trimmed)) host = hp->host;
  size_t first = host.find_first_not_of("[]");
  if (first == std::string::npos) return false;
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  if (str::equalFold(host, "localhost")) return true;
  auto addr = ipaddr::parse(host);
  return addr && addr->isLoopback();
}

WithoutCommands DropHookCommands(std::string_view conf) {
  WithoutCommands out;
  std::vector<std::string_view> kept;
  for (std::string_view line : splitLines(conf)) {
    // wg-quick's own reading: bash's read drops NUL bytes, the comment goes next, the key is what
    // stands before "=". Without "=" the whole text is the key, and wg-quick treats it as one.
    std::string read;
    for (char c : line) {
      if (c != '\0') read += c;
    }
    std::string_view code = std::string_view(read).substr(0, read.find('#'));
    std::string key = str::trim(code.substr(0, code.find('=')));
    std::string lower = str::toLower(key);
    if (lower == "preup" || lower == "postup" || lower == "predown" || lower == "postdown") {
      out.dropped.push_back(key);
      continue;
    }
    kept.push_back(line);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.conf += '\n';
    out.conf += kept[i];
  }
  return out;
}

}  // namespace wireguard
