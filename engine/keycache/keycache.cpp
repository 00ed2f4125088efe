#include "keycache/keycache.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace keycache {
namespace {

std::string keysPath(const std::string& dataDir) {
  return files::join(dataDir, "cache/keys.json");
}
std::string lastPath(const std::string& dataDir) {
  return files::join(dataDir, "cache/last_tunnel.json");
}

// A JSON object read from a cache file; nullopt when missing, unreadable or not an object.
std::optional<jsonx::Json> readObject(const std::string& path) {
  auto text = files::read(path);
  if (!text) return std::nullopt;
  auto parsed = jsonx::parse(*text);
  if (!parsed || !jsonx::expectObject(*parsed, "object")) return std::nullopt;
  return *parsed;
}

// "saved_at": absent or null leaves the zero time; any other non-time value is damage.
bool readTime(const jsonx::Json& object, rfc3339::Time& out) {
  std::string text;
  if (!jsonx::getString(object, "saved_at", text)) return false;
  if (!jsonx::member(object, "saved_at")) return true;
  auto t = rfc3339::parse(text);
  if (!t) return false;
  out = *t;
  return true;
}

// Copies of what the panel holds are written atomically but not synced: a system crash that empties
// one costs what an unreadable cache costs (the panel is asked again), never a wrong file. The key's
// configuration is the exception (SaveConfig): it is what a run without the panel connects with.
Status writeCacheFile(const std::string& dataDir, const std::string& path, const jsonx::Json& value) {
  if (auto ok = files::mkdirAll(files::join(dataDir, "cache"), 0755); !ok) return ok;
  return files::writeAtomic(path, jsonx::encodeIndented(value), 0600, files::Durability::Unsynced);
}

}  // namespace

Status SaveKeys(const std::string& dataDir, const std::string& login, const std::vector<panel::Key>& keys) {
  std::string who = str::trim(login);
  if (who.empty()) return {};
  if (keys.empty()) {
    if (auto saved = LoadKeysAny(dataDir); saved && !saved->keys.empty()) return {};
  }
  const std::string path = keysPath(dataDir);
  // Most sign-ins list the same keys as the last one: the file stays as it is, saved time and all,
  // rather than a large list being written again.
  if (detail::sameApartFromSavedAt(path, who, keys)) return {};
  if (auto ok = files::mkdirAll(files::join(dataDir, "cache"), 0755); !ok) return ok;
  // Written as it is made: the text of a large list is larger than the list itself.
  const std::string savedAt = rfc3339::format(rfc3339::Time::now());
  return files::writeAtomicPieces(
      path, 0600,
      [&](const files::PieceWriter& write) -> Status {
        Status written;
        detail::encodeKeysTo(who, savedAt, keys, [&](std::string_view piece) {
          written = write(piece);
          return written.has_value();
        });
        return written;
      },
      files::Durability::Unsynced);  // a copy of the panel's list, as writeCacheFile says
}

std::optional<SavedKeys> LoadKeysAny(const std::string& dataDir) {
  auto text = files::read(keysPath(dataDir));
  if (!text) return std::nullopt;
  // The login and the time from a document without its list; the list read as a stream.
  auto j = jsonx::parse(*text, [](const std::vector<std::string>& path) {
    return path.size() != 1 || !str::equalFold(path[0], "keys");
  });
  if (!j || !jsonx::expectObject(*j, "object")) return std::nullopt;
  SavedKeys saved;
  rfc3339::Time savedAt;
  if (!jsonx::getString(*j, "login", saved.login) || !readTime(*j, savedAt)) return std::nullopt;
  auto keys = panel::decodeKeys(*text, {"keys"});
  if (!keys) return std::nullopt;
  saved.keys = std::move(*keys);
  return saved;
}

jsonx::Json SavedKeysJson(const std::string& dataDir, const std::string& login) {
  SavedKeys saved;
  if (str::trim(login).empty()) {
    if (auto any = LoadKeysAny(dataDir)) saved = std::move(*any);
  } else if (auto keys = LoadKeys(dataDir, login)) {
    saved = SavedKeys{std::move(*keys), str::trim(login)};
  }
  jsonx::Json list;
  list["login"] = saved.login;
  list["keys"] = jsonx::Json::array();
  for (const auto& key : saved.keys) list["keys"].push_back(panel::keyToJson(key));
  return list;
}

std::optional<std::vector<panel::Key>> LoadKeys(const std::string& dataDir, const std::string& login) {
  std::string who = str::trim(login);
  if (who.empty()) return std::nullopt;
  auto saved = LoadKeysAny(dataDir);
  if (!saved || saved->login.empty() || !str::equalFold(saved->login, who)) return std::nullopt;
  return std::move(saved->keys);
}

namespace detail {

namespace {

constexpr std::string_view kSavedAtLine = "\n  \"saved_at\": ";

// One key as encodeIndented lays it out, its fixed text appended in as few pieces as it has.
void appendKey(std::string& out, const panel::Key& key, bool last) {
  char id[24];
  char* idEnd = std::to_chars(id, id + sizeof id, key.ID).ptr;
  out += "    {\n      \"id\": ";
  out.append(id, idEnd);
  out += ",\n      \"name\": ";
  jsonx::appendQuoted(out, key.Name);
  out += ",\n      \"vpn_name\": ";
  jsonx::appendQuoted(out, key.VPNName);
  out += ",\n      \"service_name\": ";
  jsonx::appendQuoted(out, key.ServiceName);
  out += ",\n      \"service_type\": ";
  jsonx::appendQuoted(out, key.ServiceType);
  out += key.Frozen ? ",\n      \"frozen\": true\n    }" : ",\n      \"frozen\": false\n    }";
  out += last ? "\n" : ",\n";
}

}  // namespace

bool encodeKeysTo(const std::string& login, const std::string& savedAt, const std::vector<panel::Key>& keys,
                  const std::function<bool(std::string_view)>& sink) {
  constexpr size_t kPiece = 64 * 1024;
  std::string out;
  out.reserve(kPiece + 1024);
  out += "{\n  \"login\": ";
  jsonx::appendQuoted(out, login);
  out += ",";
  out += kSavedAtLine;
  jsonx::appendQuoted(out, savedAt);
  out += ",\n";
  if (!sink(out)) return false;  // the first piece ends with the saved time's line
  out.clear();
  out += "  \"keys\": ";
  if (keys.empty()) {
    out += "[]\n}";
    return sink(out);
  }
  out += "[\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    appendKey(out, keys[i], i + 1 == keys.size());
    if (out.size() >= kPiece) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  out += "  ]\n}";
  return sink(out);
}

std::string encodeKeys(const std::string& login, const std::string& savedAt,
                       const std::vector<panel::Key>& keys) {
  // The exact size but for escapes: a large list then takes one allocation, never a doubling that
  // would hold it twice over.
  constexpr size_t kPerKey = 133 + 8 + 20;  // the layout, four pairs of quotes, the longest id
  size_t estimate = 64 + login.size() + savedAt.size();
  for (const auto& key : keys) {
    estimate +=
        kPerKey + key.Name.size() + key.VPNName.size() + key.ServiceName.size() + key.ServiceType.size();
  }
  std::string text;
  text.reserve(estimate);
  encodeKeysTo(login, savedAt, keys, [&text](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

bool sameApartFromSavedAt(const std::string& path, const std::string& login,
                          const std::vector<panel::Key>& keys) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The new text is made and compared piece by piece: neither list is ever held whole in memory.
  auto same = [&in](std::string_view want) {
    char buf[16 * 1024];
    while (!want.empty()) {
      size_t n = std::min(want.size(), sizeof buf);
      if (!in.read(buf, static_cast<std::streamsize>(n)) || std::string_view(buf, n) != want.substr(0, n)) {
        return false;
      }
      want.remove_prefix(n);
    }
    return true;
  };
  bool first = true;
  auto compare = [&](std::string_view piece) {
    if (!first) return same(piece);
    first = false;
    size_t at = piece.find(kSavedAtLine);
    if (at == std::string_view::npos || !same(piece.substr(0, at + kSavedAtLine.size()))) return false;
    // The old saved time: a string without a newline, up to the end of its line.
    std::string oldTime;
    if (!std::getline(in, oldTime) || in.eof() || oldTime.size() > 128 || oldTime.empty() ||
        oldTime.front() != '"') {
      return false;
    }
    return true;  // the new piece ends with that line
  };
  if (!encodeKeysTo(login, "", keys, compare)) return false;
  return in.peek() == std::char_traits<char>::eof();
}

std::string sanitize(std::string_view keyName) {
  std::string out(keyName);
  for (char& c : out) {
    // NUL cannot be part of a file name and would cut the path short.
    if (c == ' ' || c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  return out.empty() ? "xturn" : out;
}

}  // namespace detail

std::string ConfPath(const std::string& dataDir, const std::string& keyName) {
  // The sanitised name has no "/" and ends in ".conf", so it is one entry of "keys" (never "." or "..").
  return files::join(dataDir, "keys") + "/" + detail::sanitize(str::trim(keyName)) + ".conf";
}

Status SaveConfig(const std::string& dataDir, const std::string& keyName, std::string_view conf) {
  if (str::trim(keyName).empty() || conf.empty()) return {};
  if (auto ok = files::mkdirAll(files::join(dataDir, "keys"), 0700); !ok) return ok;
  return files::writeAtomic(ConfPath(dataDir, keyName), conf, 0600);
}

std::optional<std::string> LoadConfig(const std::string& dataDir, const std::string& keyName) {
  if (str::trim(keyName).empty()) return std::nullopt;
  auto conf = files::read(ConfPath(dataDir, keyName));
  if (!conf || conf->empty()) return std::nullopt;
  return *conf;
}

ServiceAndName ParseService(std::string_view text) {
  std::string t = str::trim(text);
  size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return {"", t};
  return {t.substr(0, colon), t.substr(colon + 1)};
}

Status SaveLast(const std::string& dataDir, const std::string& login, const std::string& keyName,
                const std::string& serviceName) {
  std::string key = str::trim(keyName);
  if (key.empty()) return {};
  jsonx::Json j = jsonx::Json::object();
  j["key_name"] = key;
  if (std::string service = str::trim(serviceName); !service.empty()) j["service_name"] = service;
  if (std::string who = str::trim(login); !who.empty()) j["login"] = who;
  j["saved_at"] = rfc3339::format(rfc3339::Time::now());
  return writeCacheFile(dataDir, lastPath(dataDir), j);
}

std::optional<LastTunnel> LoadLast(const std::string& dataDir) {
  auto j = readObject(lastPath(dataDir));
  if (!j) return std::nullopt;
  LastTunnel last;
  if (!jsonx::getString(*j, "key_name", last.KeyName) ||
      !jsonx::getString(*j, "service_name", last.ServiceName) || !jsonx::getString(*j, "login", last.Login) ||
      !readTime(*j, last.SavedAt)) {
    return std::nullopt;
  }
  if (str::trim(last.KeyName).empty()) return std::nullopt;
  return last;
}

}  // namespace keycache
