/*
 * Checks a URL and cuts it into pieces that can be changed and joined again, and translates its
 * query to and from decoded names and values. parseURL takes off the fragment, the scheme and the
 * query in that order, then parseRest sorts what remains into opaque text or authority and path.
 * Escapes are checked on the way but the pieces stay undecoded, so text() can join them without
 * guessing what was escaped before. Decoded text comes from parseQuery alone, and encodeQuery
 * escapes it anew. No state is kept between calls.
 */
#include "xturn/urlquery.h"

#include <optional>

#include "base/strings.h"

namespace xturn::detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Returns -1 for a non-hex character, so that unescape can tell it from the digit 0; both cases of
// letter count, 'b' and 'B' giving 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error parseError(std::string_view raw, std::string_view why) {
  return Error("parse " + str::quote(raw) + ": " + std::string(why));
}

// Decodes %XX escapes (and "+" as a space when `plus` is set); nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it before s[i
      // + 1] and s[i + 2] are read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The extra step of 2 below, with the loop's
      // own, moves past all three characters.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += plus && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits off a scheme ("http:"); an empty scheme when the text does not start with one.
Result<std::string> takeScheme(std::string_view raw, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail(parseError(raw, "missing protocol scheme"));
      rest = raw.substr(i + 1);
      return str::toLower(raw.substr(0, i));
    }
    break;
  }
  rest = raw;
  return std::string();
}

// Takes the port with its colon. Nothing at all and a bare ":" both pass, and the number has no
// range check, only digits.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Bytes from 0x80 up pass, so a host name in raw UTF-8 is accepted; a space or a backslash is not.
bool validHostChar(unsigned char c) {
  if (c >= 0x80 || isUnreserved(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

Status checkHost(std::string_view raw, std::string_view host) {
  std::string_view rest = host;
  // A bracketed host is an IPv6 literal full of colons, so its port is looked for after the ']'
  // and not at the last colon: "[::1]:80" leaves ":80" to check.
  if (str::startsWith(host, "[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail(parseError(raw, "missing ']' in host"));
    if (!validPort(host.substr(close + 1))) return fail(parseError(raw, "invalid port after host"));
    return {};
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) {
      return fail(parseError(raw, "invalid port " + str::quote(host.substr(colon)) + " after host"));
    }
    rest = host.substr(0, colon);
  }
  for (unsigned char c : rest) {
    if (!validHostChar(c)) {
      return fail(parseError(
          raw, "invalid character " + str::quote(std::string(1, static_cast<char>(c))) + " in host name"));
    }
  }
  if (!unescape(host, false)) return fail(parseError(raw, "invalid URL escape in host"));
  return {};
}

Status checkAuthority(std::string_view raw, std::string_view authority) {
  // The last '@' ends the userinfo, so in "a@b@host" the host is "host" and "a@b" the userinfo.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos && !unescape(authority.substr(0, at), false)) {
    return fail(parseError(raw, "invalid userinfo"));
  }
  return checkHost(raw, at == std::string_view::npos ? authority : authority.substr(at + 1));
}

// A path keeps its own escapes; bytes that may not stand unescaped in a URL path are escaped.
std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // '%' is kept because parseRest has already checked the escapes; escaping it again would turn
    // "%20" into "%2520". A raw space becomes "%20".
    bool keep = isUnreserved(static_cast<char>(c)) ||
                std::string_view("/!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Status parseRest(std::string_view raw, std::string_view rest, ParsedURL& url) {
  if (!str::startsWith(rest, "/")) {
    // With a scheme and no slash the rest is opaque: "localhost:9000/x" ends here with the opaque
    // text "9000/x" and neither authority nor path.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if (str::startsWith(rest, "//") && (!url.scheme.empty() || !str::startsWith(rest, "///"))) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    url.hasAuthority = true;
    // When no slash follows, substr up to npos takes the whole rest as the authority, and the path
    // becomes empty.
    url.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto ok = checkAuthority(raw, url.authority); !ok) return ok;
  }
  if (!unescape(rest, false)) return fail(parseError(raw, "invalid URL escape"));
  url.path = std::string(rest);
  return {};
}

}  // namespace

std::string ParsedURL::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) out += "//" + authority;
    std::string p = escapePath(path);
    // parseRest leaves a path after an authority either empty or starting with '/'. The slash
    // added here matters for a ParsedURL whose path was set by other means, where "host" and "x"
    // would run together.
    if (!p.empty() && p[0] != '/' && hasAuthority && !authority.empty()) out += "/";
    out += p;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment && !fragment.empty()) out += "#" + fragment;
  return out;
}

Result<ParsedURL> parseURL(std::string_view raw) {
  if (hasControlByte(raw)) return fail(parseError(raw, "net/url: invalid control character in URL"));
  ParsedURL url;
  std::string_view whole = raw;
  // The fragment goes first, since a '?' or ':' behind '#' belongs to it: "/a#b?c" has no query.
  // `whole` keeps the full text for the messages of later checks.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(raw.substr(hash + 1));
    if (!unescape(url.fragment, false)) return fail(parseError(whole, "invalid URL escape in fragment"));
    raw = raw.substr(0, hash);
  }
  std::string_view rest;
  auto scheme = takeScheme(raw, rest);
  if (!scheme) return fail(scheme.error());
  url.scheme = *scheme;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (auto ok = parseRest(whole, rest, url); !ok) return fail(ok.error());
  return url;
}

Query parseQuery(std::string_view rawQuery) {
  Query query;
  for (const auto& pair : str::split(rawQuery, "&")) {
    // A pair containing ';' is dropped whole and not split there, so "a=1;b=2&c=3" yields c alone.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    // Only the first '=' separates, so "a=b=c" gives the value "b=c"; a name without '=' gets an
    // empty value and is kept.
    size_t eq = pair.find('=');
    auto name = unescape(std::string_view(pair).substr(0, eq), true);
    auto value = eq == std::string::npos ? std::optional<std::string>("")
                                         : unescape(std::string_view(pair).substr(eq + 1), true);
    if (!name || !value) continue;
    query[*name].push_back(*value);
  }
  return query;
}

// Works byte by byte, so "a b/é" in UTF-8 becomes "a+b%2F%C3%A9". A literal '+' is escaped as
// "%2B", otherwise parseQuery would read it back as a space.
std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  // The map supplies the order by name, so equal queries encode to equal text. A name with an
  // empty list of values writes nothing.
  for (const auto& [name, values] : query) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += formEscape(name) + "=" + formEscape(value);
    }
  }
  return out;
}

}  // namespace xturn::detail
