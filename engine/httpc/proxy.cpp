/*
 * Picks the proxy for a request URL from a process-wide snapshot of the proxy variables. proxyFor
 * takes a copy of that snapshot, has curl split the URL, chooses a value by scheme, and then drops
 * it for loopback hosts and for hosts the NO_PROXY list exempts. The snapshot and its logged-once
 * flag sit behind one mutex, so a variable changed after the first call has no effect until
 * resetProxyState runs.
 */
#include "httpc/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/strings.h"

namespace httpc {
namespace {

// Logged in this order, one note each; only the first four route requests.
constexpr std::array<const char*, 6> kNotedVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                        "http_proxy",  "ALL_PROXY",   "all_proxy"};

// Values are trimmed; an empty string means not set.
struct ProxyEnv {
  std::string https;
  std::string http;
  std::string noProxy;
};

// `mu` guards both fields. An empty `env` means the environment has not been read yet.
struct ProxyState {
  std::mutex mu;
  std::optional<ProxyEnv> env;
  bool noted = false;
};

// Allocated once and never deleted, so it stays usable while other static objects are destroyed at
// exit.
ProxyState& state() {
  static ProxyState* s = new ProxyState;
  return *s;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? str::trim(v) : std::string();
}

// The upper-case name wins; one that is blank counts as unset and lets the lower-case one through.
std::string firstSet(const char* upper, const char* lower) {
  std::string v = envTrimmed(upper);
  return v.empty() ? envTrimmed(lower) : v;
}

void logNotes() {
  for (const char* name : kNotedVariables) {
    std::string value = envTrimmed(name);
    if (value.empty()) continue;
    logf("[cli] note: {} is set ({}) — can break sudo networking; unset if login hangs", name,
         maskProxyURL(value));
  }
}

// The environment as first seen, with the note logged on that first look. The note is logged
// outside the lock so that no lock is held while a line is written.
ProxyEnv environment() {
  ProxyState& s = state();
  bool noteNow = false;
  ProxyEnv env;
  {
    std::lock_guard lock(s.mu);
    if (!s.env) {
      s.env = ProxyEnv{firstSet("HTTPS_PROXY", "https_proxy"), firstSet("HTTP_PROXY", "http_proxy"),
                       firstSet("NO_PROXY", "no_proxy")};
    }
    if (!s.noted) {
      s.noted = true;
      noteNow = true;
    }
    // Copied while the lock is held, because resetProxyState may clear `env` at any moment.
    env = *s.env;
  }
  if (noteNow) logNotes();
  return env;
}

struct IP {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

// Accepts bare addresses only, with no brackets or port. An IPv4 address fills the first four
// bytes and leaves the rest zero, so whole arrays can be compared once the families agree.
std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool inNetwork(const IP& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (bits < 0 || static_cast<size_t>(bits) > net->size() * 8) return false;
  for (size_t i = 0; i < net->size() && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry that is neither an address nor a network: a domain with an optional port.
// "example.com" covers the domain and its subdomains, ".example.com" and "*.example.com" only
// the subdomains.
bool domainMatches(std::string_view host, int port, std::string entry) {
  std::string entryPort;
  if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
  }
  // An entry without a port applies to every port.
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  if (str::startsWith(entry, "*.")) entry.erase(0, 1);
  if (str::startsWith(entry, ".")) return str::endsWith(host, entry);
  // The added dot keeps "example.com" from matching "notexample.com".
  return host == entry || str::endsWith(host, "." + entry);
}

// curl allocates the returned string, so it is copied and released here. A part that is missing
// gives "".
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (str::equalFold(host, "localhost")) return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

bool bypassProxy(std::string_view host, int port, std::string_view noProxy) {
  // Host and entries are both lowered because domainMatches compares exact bytes.
  std::string h = str::toLower(host);
  auto ip = parseIP(h);
  for (const auto& raw : str::split(noProxy, ",")) {
    std::string entry = str::toLower(str::trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inNetwork(*ip, entry)) return true;
      continue;
    }
    // Addresses are compared as bytes, so different spellings of one IPv6 address match. An IPv4
    // entry with a port does not parse here and is matched as text by domainMatches.
    if (auto entryIP = parseIP(entry)) {
      if (ip && ip->family == entryIP->family && ip->bytes == entryIP->bytes) return true;
      continue;
    }
    if (domainMatches(h, port, entry)) return true;
  }
  return false;
}

std::string maskProxyURL(std::string_view value) {
  size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  size_t at = value.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  size_t colon = value.substr(0, at).find(':', start);
  // User information without a password is often a token standing in for a user name: all of
  // it is masked then.
  size_t secret = colon == std::string_view::npos ? start : colon + 1;
  return std::string(value.substr(0, secret)) + "xxxxx" + std::string(value.substr(at));
}

std::string proxyFor(const std::string& url) {
  ProxyEnv env = environment();
  CURLU* u = curl_url();
  if (!u) return {};
  std::string scheme, host;
  int port = 0;
  // A URL curl cannot parse leaves scheme and host empty, which ends in a direct connection below.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    scheme = str::toLower(urlPart(u, CURLUPART_SCHEME));
    host = urlPart(u, CURLUPART_HOST);
    port = std::atoi(urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  }
  curl_url_cleanup(u);
  // curl keeps the brackets of an IPv6 host, while parseIP needs the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::string proxy = scheme == "https" ? env.https : scheme == "http" ? env.http : std::string();
  if (proxy.empty() || host.empty() || isLoopbackHost(host) || bypassProxy(host, port, env.noProxy))
    return {};
  // A value such as "proxy.local:3128" is taken as a plain http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

void resetProxyState() {
  ProxyState& s = state();
  std::lock_guard lock(s.mu);
  s.env.reset();
  s.noted = false;
}

}  // namespace httpc
