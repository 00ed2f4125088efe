// The WireGuard configuration rewrite and its readers on arbitrary bytes. Input: the relay listen
// address up to the first line feed, then the configuration (no line feed: no listen address, the
// whole input is the configuration). A listen address is one line of text by nature, so the
// stability check below only ever sees single-line ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"
#include "base/strings.h"
#include "wireguard/conf.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// ---- wg-quick and wg, modelled independently of the code under test ----

// The lines of a file as wg-quick's `while read -r line` loop gets them: bash drops NUL bytes.
std::vector<std::string> readLikeBash(std::string_view text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c != '\0') {
      lines.back() += c;
    }
  }
  return lines;
}

// [[:space:]] in the C locale, which wg-quick sets; wg's own blanks are the same six.
bool isCBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// wg-quick: stripped="${line%%\#*}"; key="${stripped%%=*}", blanks trimmed; nocasematch.
bool wgQuickRunsIt(const std::string& line) {
  std::string key = line.substr(0, line.find('#'));
  key = key.substr(0, key.find('='));
  size_t first = 0, last = key.size();
  while (first < last && isCBlank(key[first])) ++first;
  while (last > first && isCBlank(key[last - 1])) --last;
  key = asciiLower(key.substr(first, last - first));
  return key == "preup" || key == "postup" || key == "predown" || key == "postdown";
}

// wg: the comment cut off, every blank removed, names compared without regard to ASCII case.
std::string wgReads(const std::string& line) {
  std::string compact;
  for (char c : line.substr(0, line.find('#'))) {
    if (!isCBlank(c)) compact += c;
  }
  return asciiLower(compact);
}

// What the run writes for wg-quick: hooks dropped from the relay rewrite.
std::string runConf(std::string_view conf, std::string_view listen) {
  return wireguard::DropHookCommands(wireguard::NormalizeForTurn(conf, listen)).conf;
}

// Whatever bytes the key's configuration holds, wg-quick finds no command in what the run writes.
void checkNoHookSurvives(const std::string& written) {
  for (const auto& line : readLikeBash(written)) {
    if (wgQuickRunsIt(line)) broken("a hook line survives as wg-quick reads it");
  }
}

// A configuration that passes the check keeps passing after the rewrite (the next run starts from
// the stored copy), and every endpoint that wg reads in a peer section is the relay's.
void checkAcceptedConf(std::string_view conf, std::string_view listen, const std::string& written) {
  if (!wireguard::ConfProblem(conf).empty()) return;
  bool plainListen = true;
  for (unsigned char c : listen) plainListen = plainListen && c >= 0x20 && c != 0x7F;
  if (plainListen && !wireguard::ConfProblem(written).empty())
    broken("an accepted configuration fails after the rewrite");

  std::string relay(listen.empty() ? wireguard::kDefaultRelayListen : listen);
  const std::string relayEndpoint = wgReads(readLikeBash("Endpoint = " + relay).front());
  bool inPeer = false;
  for (const auto& line : readLikeBash(written)) {
    std::string reading = wgReads(line);
    if (!reading.empty() && reading.front() == '[') {
      // Any other header makes wg refuse the file; only the two known ones go on.
      inPeer = reading == "[peer]";
      continue;
    }
    if (inPeer && reading.starts_with("endpoint=") && reading != relayEndpoint) {
      broken("wg reads an endpoint other than the relay's");
    }
  }
}

void checkRewrite(std::string_view conf, std::string_view listen) {
  std::string once = wireguard::NormalizeForTurn(conf, listen);
  if (wireguard::NormalizeForTurn(once, listen) != once) broken("rewriting a rewrite changed it");
  // Without an interface header, in any case and with any blanks, the text is left as it came.
  // (Only a plain "i" and a dotted capital one lower-case to "i": the rest is plain letters.)
  std::string letters;
  for (const auto& line : readLikeBash(conf)) letters += wgReads(line);
  if (letters.find("nterface") == std::string::npos && once != conf) {
    broken("text without an interface section was changed");
  }
  bool hasInterface = false;
  for (const auto& line : readLikeBash(conf)) hasInterface = hasInterface || wgReads(line) == "[interface]";
  if (!hasInterface) return;
  // Every peer section ends up with the relay endpoint, so the reader sees it or nothing.
  std::string effective(listen.empty() ? wireguard::kDefaultRelayListen : listen);
  if (effective.find('=') == std::string::npos) {
    std::string ep = wireguard::EndpointFromConf(once);
    if (!ep.empty() && ep != str::trim(effective)) broken("endpoint after rewrite is not the relay");
  }
}

void checkList(std::string_view list) {
  std::string once = wireguard::detail::filterIPv6List(list);
  if (wireguard::detail::filterIPv6List(once) != once) broken("filtering a filtered list changed it");
}

void checkAddress(std::string_view text) {
  auto a = ipaddr::parse(text);
  if (!a) return;
  auto again = ipaddr::parse(a->text());
  if (!again || again->text() != a->text() || again->bytes() != a->bytes()) broken("address text round trip");
  (void)a->isLoopback();
  (void)a->unmap().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view listen = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::string_view conf = nl == std::string_view::npos ? input : input.substr(nl + 1);
  checkRewrite(conf, listen);
  const std::string written = runConf(conf, listen);
  checkNoHookSurvives(written);
  checkAcceptedConf(conf, listen, written);
  (void)wireguard::EndpointFromConf(input);
  (void)wireguard::IsLoopbackEndpoint(input);
  (void)ipaddr::splitHostPort(input);
  checkList(input);
  checkAddress(input);
  return 0;
}
