#include "keycache/keycache.h"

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

Status writeCacheFile(const std::string& dataDir, const std::string& path, const jsonx::Json& value) {
  if (auto ok = files::mkdirAll(files::join(dataDir, "cache"), 0755); !ok) return ok;
  return files::writeAtomic(path, jsonx::encodeIndented(value), 0600);
}

}  // namespace

Status SaveKeys(const std::string& dataDir, const std::string& login, const std::vector<panel::Key>& keys) {
  std::string who = str::trim(login);
  if (who.empty()) return {};
  if (keys.empty()) {
    if (auto saved = LoadKeysAny(dataDir); saved && !saved->keys.empty()) return {};
  }
  jsonx::Json j = jsonx::Json::object();
  j["login"] = who;
  j["saved_at"] = rfc3339::format(rfc3339::Time::now());
  j["keys"] = jsonx::Json::array();
  for (const auto& key : keys) j["keys"].push_back(panel::keyToJson(key));
  return writeCacheFile(dataDir, keysPath(dataDir), j);
}

std::optional<SavedKeys> LoadKeysAny(const std::string& dataDir) {
  auto j = readObject(keysPath(dataDir));
  if (!j) return std::nullopt;
  SavedKeys saved;
  rfc3339::Time savedAt;
  if (!jsonx::getString(*j, "login", saved.login) || !readTime(*j, savedAt)) return std::nullopt;
  if (const jsonx::Json* keys = jsonx::member(*j, "keys")) {
    auto decoded = panel::keysFromJson(*keys);
    if (!decoded) return std::nullopt;
    saved.keys = std::move(*decoded);
  }
  return saved;
}

std::optional<std::vector<panel::Key>> LoadKeys(const std::string& dataDir, const std::string& login) {
  std::string who = str::trim(login);
  if (who.empty()) return std::nullopt;
  auto saved = LoadKeysAny(dataDir);
  if (!saved || saved->login.empty() || !str::equalFold(saved->login, who)) return std::nullopt;
  return std::move(saved->keys);
}

namespace detail {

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
