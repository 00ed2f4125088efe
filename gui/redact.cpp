#include "redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>

#include "base/ipaddr.h"

namespace redact {
namespace {

// One placeholder per distinct value and kind, numbered in the order the values first appear.
class Placeholders {
 public:
  std::string of(const std::string& kind, const std::string& value) {
    auto [it, added] = given_.try_emplace(kind + '\0' + value);
    if (added) it->second = "<" + kind + "-" + std::to_string(++counts_[kind]) + ">";
    return it->second;
  }

 private:
  std::map<std::string, std::string> given_;
  std::map<std::string, int> counts_;
};

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Every match of `re` in `text`, its first group replaced by what `replace` makes of it (nothing:
// the group stays). The group's place in the whole text lets `replace` look at its neighbours.
using Replacer =
    std::function<std::optional<std::string>(std::string_view text, size_t at, std::string_view group)>;

std::string replaceGroups(const std::string& text, const RE2& re, const Replacer& replace) {
  std::string out;
  size_t done = 0;
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t matchEnd = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (groups[1].data() != nullptr) {
      const size_t at = static_cast<size_t>(groups[1].data() - text.data());
      if (auto replacement = replace(text, at, std::string_view(groups[1].data(), groups[1].size()))) {
        out.append(text, done, at - done);
        out += *replacement;
        done = at + groups[1].size();
      }
    }
    pos = matchEnd > pos ? matchEnd : pos + 1;
  }
  out.append(text, done, std::string::npos);
  return out;
}

// The values the log gives away itself, in the engine's own words.
void harvest(const std::string& text, const RE2& re, std::vector<std::string>& into) {
  re2::StringPiece rest(text);
  std::string value;
  while (RE2::FindAndConsume(&rest, re, &value)) {
    if (!value.empty()) into.push_back(value);
  }
}

// The name of a key's file in the data directory, as the engine makes it.
std::string fileForm(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == ' ' || c == '/' || c == ':' || c == '\\'; }, '_');
  return name;
}

struct Literal {
  std::string value;
  std::string placeholder;
};

// Each literal wherever it stands as a whole word, longest first so that a home folder goes
// before the login inside it.
std::string replaceLiterals(const std::string& text, std::vector<Literal> literals) {
  std::erase_if(literals, [](const Literal& l) { return l.value.size() < 2; });
  std::stable_sort(literals.begin(), literals.end(),
                   [](const Literal& a, const Literal& b) { return a.value.size() > b.value.size(); });
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Literal* hit = nullptr;
    if (i == 0 || !isWordChar(text[i - 1])) {
      for (const auto& l : literals) {
        const size_t end = i + l.value.size();
        if (text.compare(i, l.value.size(), l.value) == 0 && (end == text.size() || !isWordChar(text[end]))) {
          hit = &l;
          break;
        }
      }
    }
    if (hit == nullptr) {
      out += text[i++];
      continue;
    }
    out += hit->placeholder;
    i += hit->value.size();
  }
  return out;
}

bool isPrivate(const ipaddr::Addr& addr) {
  if (addr.is4()) {
    const uint32_t a = addr.v4Number();
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 22) == (100u << 2 | 1) || (a >> 16) == (169u << 8 | 254);
  }
  const auto& b = addr.bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool saysNothing(const ipaddr::Addr& addr) {
  const ipaddr::Addr plain = addr.unmap();
  if (plain.isLoopback()) return true;
  const auto& b = plain.bytes();
  return plain.is4() ? plain.v4Number() == 0
                     : std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

std::string Redact(std::string_view log, const Known& known) {
  std::string text(log);
  Placeholders names;

  // Logins and key names: those the panel knows and those the log names.
  static const RE2 loginRe(
      R"re((?:authenticated as |trying cached session for |\blogin=|using last session login )"?([^\s"]+))re");
  static const RE2 keyRe(R"re((?:\bname=|\bkey=|-key )"([^"]+)")re");
  std::vector<std::string> logins = known.logins;
  std::vector<std::string> keys = known.keyNames;
  harvest(text, loginRe, logins);
  harvest(text, keyRe, keys);
  std::vector<Literal> literals;
  for (const auto& login : logins) literals.push_back({login, names.of("login", login)});
  for (const auto& key : keys) {
    const std::string placeholder = names.of("key", key);
    literals.push_back({key, placeholder});
    literals.push_back({fileForm(key), placeholder});
  }
  if (known.home.size() > 1) literals.push_back({known.home, "~"});
  text = replaceLiterals(text, std::move(literals));

  Placeholders secrets;
  auto token = [&](std::string_view, size_t, std::string_view value) -> std::optional<std::string> {
    return secrets.of("token", std::string(value));
  };
  // A value given under a secret's name, with or without quotes, and bearer credentials.
  static const RE2 namedRe(
      R"((?i)\b(?:token|access_token|refresh_token|id_token|secret|client_secret|password|passwd|obf_key|api_key|apikey)=["']?([^\s"'&,;]+))");
  static const RE2 quotedRe(
      R"re((?i)"(?:token|access_token|refresh_token|id_token|secret|password|obf_key|api_key)"\s*:\s*"([^"]+)")re");
  static const RE2 bearerRe(R"((?i)\bbearer\s+([A-Za-z0-9._~+/=-]{8,}))");
  for (const RE2* re : {&namedRe, &quotedRe, &bearerRe}) text = replaceGroups(text, *re, token);
  // WireGuard keys (32 bytes in base64) and other long opaque strings.
  static const RE2 wgKeyRe(R"((?:^|[^A-Za-z0-9+/])([A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=))");
  text = replaceGroups(text, wgKeyRe, [&](std::string_view, size_t, std::string_view value) {
    return std::optional(secrets.of("wg-key", std::string(value)));
  });
  static const RE2 opaqueRe(R"((?:^|[^A-Za-z0-9_-])([A-Za-z0-9_-]{32,}))");
  text = replaceGroups(
      text, opaqueRe, [&](std::string_view, size_t, std::string_view value) -> std::optional<std::string> {
        const bool digit = value.find_first_of("0123456789") != std::string_view::npos;
        const bool letter = std::any_of(value.begin(), value.end(),
                                        [](char c) { return isWordChar(c) && !std::isdigit(uint8_t(c)); });
        if (!digit || !letter) return std::nullopt;
        return secrets.of("token", std::string(value));
      });

  // Addresses, each checked as a whole literal: a version number or a time is no address.
  Placeholders addresses;
  auto address = [&](std::string_view whole, size_t at,
                     std::string_view candidate) -> std::optional<std::string> {
    if (at > 0 && (isWordChar(whole[at - 1]) || whole[at - 1] == '.')) return std::nullopt;
    // The full stop of a sentence is not part of the address.
    const std::string stop = candidate.ends_with('.') ? "." : "";
    const size_t end = at + candidate.size();
    candidate.remove_suffix(stop.size());
    if (end < whole.size() && (isWordChar(whole[end]) ||
                               (whole[end] == '.' && end + 1 < whole.size() && isWordChar(whole[end + 1])))) {
      return std::nullopt;
    }
    auto addr = ipaddr::parse(candidate);
    if (!addr || saysNothing(*addr)) return std::nullopt;
    return addresses.of(isPrivate(addr->unmap()) ? "lan-ip" : "ip", addr->text()) + stop;
  };
  // One pass for both families, so that placeholders are numbered in the order of the text.
  static const RE2 addressRe(R"(((?:\d{1,3}\.){3}\d{1,3}|[0-9A-Fa-f]{0,4}:[0-9A-Fa-f:]*:[0-9A-Fa-f.]*))");
  text = replaceGroups(text, addressRe, address);
  return text;
}

}  // namespace redact
