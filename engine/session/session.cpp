/*
 * Keeps one sign-in as a JSON object in session.json under the data directory, replaced whole on
 * each save. Two private helpers convert between that text and Data, and loading treats text they
 * refuse as no session, so a damaged file is not reported as an error. Nothing is cached between
 * calls: the file is the only state.
 */
#include "session/session.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace session {
namespace {

std::string sessionPath(const std::string& dataDir) {
  return files::join(dataDir, "session.json");
}

std::string encode(const Data& d) {
  jsonx::Json j = jsonx::Json::object();
  j["token"] = d.Token;
  j["login"] = d.Login;
  if (!d.APIBase.empty()) j["api_base"] = d.APIBase;
  j["saved_at"] = rfc3339::format(d.SavedAt);
  return jsonx::encodeIndented(j);
}

std::optional<Data> decode(const std::string& text) {
  auto parsed = jsonx::parse(text);
  if (!parsed || !jsonx::expectObject(*parsed, "session.Data")) return std::nullopt;
  Data d;
  std::string savedAt;
  if (!jsonx::getString(*parsed, "token", d.Token) || !jsonx::getString(*parsed, "login", d.Login) ||
      !jsonx::getString(*parsed, "api_base", d.APIBase) || !jsonx::getString(*parsed, "saved_at", savedAt)) {
    return std::nullopt;
  }
  // A saved_at that is present must parse, or the whole session is refused; without one, SavedAt
  // keeps its default.
  if (const jsonx::Json* at = jsonx::member(*parsed, "saved_at"); at) {
    auto t = rfc3339::parse(savedAt);
    if (!t) return std::nullopt;
    d.SavedAt = *t;
  }
  return d;
}

}  // namespace

Status Save(const std::string& dataDir, const std::string& token, const std::string& login,
            const std::string& apiBase) {
  Data d{str::trim(token), str::trim(login), str::trim(apiBase), rfc3339::Time::now()};
  // Tested after trimming, so a token of "  " counts as blank. This removes any earlier session
  // and returns before the data directory would be created.
  if (d.Token.empty() || d.Login.empty()) return Clear(dataDir);
  if (auto ok = files::mkdirAll(dataDir, 0755); !ok) return ok;
  // The file holds a bearer token: it is always private, whatever mode an older copy had. Not
  // synced: a system crash that empties it only costs a sign-in, which the password still allows.
  return files::writeAtomic(sessionPath(dataDir), encode(d), 0600, files::Durability::Unsynced);
}

Result<std::optional<Data>> Load(const std::string& dataDir) {
  auto text = files::read(sessionPath(dataDir));
  if (!text) {
    if (files::isNotExist(text.error())) return std::optional<Data>();
    return fail(text.error());
  }
  auto d = decode(*text);
  // The trim serves only this test: a token read as " abc " passes and is returned with its
  // blanks.
  if (!d || str::trim(d->Token).empty() || str::trim(d->Login).empty()) return std::optional<Data>();
  return d;
}

Status Clear(const std::string& dataDir) {
  return files::removeIfExists(sessionPath(dataDir));
}

}  // namespace session
