#include "wireguard/conf.h"

#include <vector>

#include "base/ipaddr.h"
#include "base/strings.h"

namespace wireguard {
namespace {

constexpr std::string_view kMTULine = "MTU = 1280";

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

bool isHeader(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

Section sectionOf(const std::string& lowerHeader) {
  if (lowerHeader == "[interface]") return Section::Interface;
  if (lowerHeader == "[peer]") return Section::Peer;
  return Section::Other;
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view listen) : endpointLine_("Endpoint = " + std::string(listen)) {}

  void line(std::string_view raw) {
    std::string_view trimmed = str::trimView(raw);
    std::string lower = str::toLower(trimmed);
    if (isHeader(trimmed)) {
      closeSection();
      section_ = sectionOf(lower);
      out_.emplace_back(raw);
      return;
    }
    if (section_ == Section::Interface) {
      if (lower.starts_with("mtu")) return emitMTU();
      if (lower.starts_with("dns")) return;
      if (lower.starts_with("address")) return rewriteList(raw, trimmed);
    } else if (section_ == Section::Peer) {
      if (lower.starts_with("endpoint")) return emitEndpoint();
      if (lower.starts_with("allowedips")) return rewriteList(raw, trimmed);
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

std::string NormalizeForTurn(std::string_view conf, std::string_view listen) {
  if (listen.empty()) listen = kDefaultRelayListen;
  // Only the exact spelling counts: a configuration we do not recognise is left as it came.
  if (!str::contains(conf, "[Interface]")) return std::string(conf);
  Rewriter rw(listen);
  for (std::string_view line : splitLines(conf)) rw.line(line);
  return rw.finish();
}

std::string EndpointFromConf(std::string_view conf) {
  bool inPeer = false;
  for (std::string_view raw : splitLines(conf)) {
    std::string_view trimmed = str::trimView(raw);
    std::string lower = str::toLower(trimmed);
    if (isHeader(trimmed)) {
      inPeer = lower == "[peer]";
      continue;
    }
    if (!inPeer || !lower.starts_with("endpoint")) continue;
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
    // wg-quick's own reading: the comment goes first, the key is what stands before "=".
    std::string_view code = line.substr(0, line.find('#'));
    size_t eq = code.find('=');
    std::string key = eq == std::string_view::npos ? "" : str::trim(code.substr(0, eq));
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
