#include "app/signin.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "app/shutdown.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "keycache/keycache.h"
#include "session/session.h"
#include "wireguard/conf.h"

namespace app {
namespace {

// The saved session, or nullopt; a file that cannot be read counts as no session here.
std::optional<session::Data> savedSession(const std::string& dataDir) {
  auto loaded = session::Load(dataDir);
  return loaded ? *loaded : std::nullopt;
}

// What became of the saved session for `login`.
enum class Restored { Accepted, None, Unchecked };

struct RestoreOutcome {
  Restored how = Restored::None;
  std::optional<Error> why;  // for Unchecked: why the token could not be checked
};

// Tries the saved session for `login`. Only the panel's own rejection of its token deletes it: a
// check that the network, a time-out or a failing server cut short says nothing about the token,
// and deleting it then would make the user type the password again once the network is back.
// A token goes only to the API base that issued it: any other server that got it could act as
// the user. A session saved for another base (or by a version that recorded none) stays where it
// is, and this run signs in afresh.
RestoreOutcome restoreSession(panel::Client& client, const std::string& dataDir, const std::string& login,
                              const std::string& apiBase) {
  auto saved = savedSession(dataDir);
  if (!saved || !str::equalFold(saved->Login, login) || saved->Token.empty()) return {};
  if (saved->APIBase != str::trim(apiBase)) {
    logf("[cli] saved session of {} was issued by {}; it is not sent to {}", login,
         saved->APIBase.empty() ? "an unrecorded panel" : saved->APIBase, apiBase);
    return {};
  }
  client.RestoreToken(saved->Token, saved->Login);
  logf("[cli] trying cached session for {} …", login);
  auto accepted = client.CheckAuth();
  if (accepted && *accepted) {
    logf("[cli] cached session ok");
    (void)session::Save(dataDir, client.Token(), client.LoginName(), apiBase);
    return {Restored::Accepted, std::nullopt};
  }
  // A check cut short by an interrupt says nothing about the token: keep the session.
  shutdownIfSignalled();
  if (!accepted) {
    // One line: a hint that follows the reason belongs to an error shown in full, not to this note.
    const std::string& why = accepted.error().message();
    logf("[cli] saved session could not be checked ({}); keeping it", why.substr(0, why.find('\n')));
    return {Restored::Unchecked, accepted.error()};
  }
  logf("[cli] cached session expired");
  (void)session::Clear(dataDir);
  return {};
}

// A decimal integer with an optional sign that fits in 64 bits, as a key id.
std::optional<int64_t> parseID(const std::string& w) {
  std::string_view digits = w;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

bool matchesName(const panel::Key& k, const std::string& w, const std::string& part) {
  if (str::equalFold(k.Name, w) || str::toLower(k.Name) == str::toLower(w)) return true;
  if (!k.VPNName.empty() && str::equalFold(k.VPNName, w)) return true;
  if (part.empty()) return false;
  return str::equalFold(k.VPNName, part) || str::endsWith(str::toLower(k.Name), ":" + str::toLower(part));
}

// The keys there are, for an error that says a wanted one is not among them: ` (keys: "a" id 1,
// "b" id 2)`. A long list is cut short; the count of the rest is given.
std::string keysOnOffer(const std::vector<panel::Key>& keys) {
  constexpr size_t kShown = 10;
  std::string out;
  for (size_t i = 0; i < keys.size() && i < kShown; ++i) {
    out += (i == 0 ? " (keys: " : ", ") + str::quote(keys[i].Name) + " id " + std::to_string(keys[i].ID);
  }
  if (keys.size() > kShown) out += fmt::format(" and {} more", keys.size() - kShown);
  return out.empty() ? out : out + ")";
}

Result<std::vector<panel::Key>> listKeys(panel::Client& client, const std::string& dataDir, bool& offline) {
  auto keys = client.ListWireGuardTurnKeys();
  shutdownIfSignalled();
  if (keys) {
    (void)keycache::SaveKeys(dataDir, client.LoginName(), *keys);
    offline = false;
    return keys;
  }
  auto cached = keycache::LoadKeys(dataDir, client.LoginName());
  if (!cached || cached->empty()) return fail(wrap("list keys", keys.error()));
  logf("[cli] keys API failed ({}); using cached key list", keys.error().message());
  offline = true;
  return *cached;
}

Result<Selection> downloadConf(panel::Client& client, const std::string& dataDir, const panel::Key& key,
                               bool offline) {
  auto conf = client.DownloadKey(key.Name);
  shutdownIfSignalled();
  // A success answer that is no configuration (a maintenance page, say) counts as a failed
  // download: it must not replace the cached copy that the next offline run relies on.
  if (std::string problem = conf ? wireguard::ConfProblem(*conf) : ""; !problem.empty()) conf = fail(problem);
  if (conf) {
    (void)keycache::SaveConfig(dataDir, key.Name, *conf);
    logf("[cli] key conf downloaded and cached");
    return Selection{*conf, key, offline, false, ""};
  }
  auto cached = keycache::LoadConfig(dataDir, key.Name);
  if (!cached) return fail(wrap("download key", conf.error()));
  logf("[cli] download failed ({}); using cached conf", conf.error().message());
  return Selection{*cached, key, true, true, ""};
}

Result<Selection> online(const SignInInput& in) {
  panel::Client client(in.apiBase);
  if (auto auth = ensureAuth(client, in.dataDir, in.login, in.password, in.apiBase, in.claimDataDir); !auth) {
    // A request cut short by an interrupt is no reason to fall back to the caches.
    shutdownIfSignalled();
    if (in.key.empty()) return fail(wrap("auth", auth.error()));
    logf("[cli] auth failed ({}); trying offline cache for -key", auth.error().message());
    auto cached = resolveOfflineKey(in.dataDir, in.key);
    if (!cached) return fail(wrap("auth", auth.error()));
    return Selection{cached->conf, cached->key, true, true, ""};
  }
  logf("[cli] authenticated as {}", client.LoginName());
  bool offline = false;
  auto keys = listKeys(client, in.dataDir, offline);
  if (!keys) return fail(keys.error());
  if (keys->empty())
    return fail(Error::because(conn::Cause::KeyNotFound, "no active WireGuard-Turn keys on this account"));
  auto chosen = pickKey(*keys, in.key);
  if (!chosen) return fail(chosen.error());
  logf("[cli] using key name={} id={} service={}", str::quote(chosen->Name), chosen->ID,
       str::quote(chosen->ServiceName));
  if (in.onKeyChosen) in.onKeyChosen(*chosen, offline);
  return downloadConf(client, in.dataDir, *chosen, offline);
}

Result<Selection> offlineMode(const SignInInput& in) {
  logf("[cli] offline mode: -key {} (no login)", str::quote(in.key));
  auto cached = resolveOfflineKey(in.dataDir, in.key);
  if (!cached) return fail(cached.error());
  return Selection{cached->conf, cached->key, true, true, ""};
}

// Says what the caches hold; nothing depends on it.
void reportCaches(const std::string& dataDir) {
  if (auto saved = savedSession(dataDir)) {
    logf("[cli] cached auth present login={}", str::quote(saved->Login));
  } else if (auto last = keycache::LoadLast(dataDir); last && !last->Login.empty()) {
    logf("[cli] no session.json; using last-tunnel login={}", str::quote(last->Login));
  } else {
    logf("[cli] no session.json — continuing from key/xturn cache");
  }
}

// The first key of the cached list, when the wanted key has no cached configuration.
Result<OfflineKey> firstCachedKey(const std::string& dataDir, const Error& lookup) {
  auto saved = keycache::LoadKeysAny(dataDir);
  if (!saved || saved->keys.empty()) {
    return fail(
        Error("-cache-tunnel: " + lookup.message() + " (connect once with -login/-password first)", lookup));
  }
  const panel::Key& first = saved->keys.front();
  auto conf = keycache::LoadConfig(dataDir, first.Name);
  if (!conf) return fail("-cache-tunnel: no cached conf for " + str::quote(first.Name));
  logf("[cli] cache-tunnel fallback key={}", str::quote(first.Name));
  return OfflineKey{*conf, first};
}

Result<Selection> cacheTunnel(const SignInInput& in, std::string& service) {
  logf("[cli] -cache-tunnel: using cached key/xturn only (no login)");
  reportCaches(in.dataDir);
  std::string want = in.key;
  if (want.empty()) {
    if (auto last = keycache::LoadLast(in.dataDir)) {
      if (str::trim(service).empty() && !last->ServiceName.empty()) service = last->ServiceName;
      logf("[cli] last tunnel key={}", str::quote(last->KeyName));
      want = last->KeyName;
    }
  }
  auto cached = resolveOfflineKey(in.dataDir, want);
  if (!cached) cached = firstCachedKey(in.dataDir, cached.error());
  if (!cached) return fail(cached.error());
  return Selection{cached->conf, cached->key, true, true, ""};
}

}  // namespace

Status ensureAuth(panel::Client& client, const std::string& dataDir, std::string login,
                  const std::string& password, const std::string& apiBase,
                  const std::function<void()>& beforeSave) {
  if (login.empty()) {
    auto saved = savedSession(dataDir);
    if (!saved) return fail(Error::because(conn::Cause::PasswordNeeded, "login required"));
    login = saved->Login;
    logf("[cli] using last session login {}", str::quote(login));
  }
  // A panel that never answers costs the whole sign-in at most this long, then the caches take
  // over: the session check may use half of it, so that a login with the password still gets the
  // rest.
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit = settings::signInTimeout();
  struct ClearDeadline {
    panel::Client& client;
    ~ClearDeadline() { client.setDeadline(std::nullopt); }
  } clear{client};
  client.setDeadline(start + limit / 2);
  RestoreOutcome restored = restoreSession(client, dataDir, login, apiBase);
  if (restored.how == Restored::Accepted) return {};
  client.setDeadline(start + limit);
  if (password.empty()) {
    // The session may well be valid: asking for the password would be the wrong advice.
    if (restored.how == Restored::Unchecked)
      return fail(wrap("saved session could not be checked", *restored.why));
    return fail(Error::because(conn::Cause::PasswordNeeded,
                               "password required (no valid cached session for " + str::quote(login) + ")"));
  }
  logf("[cli] logging in to {} …", apiBase);
  if (auto ok = client.Login(login, password); !ok) return ok;
  if (beforeSave) beforeSave();
  if (auto saved = session::Save(dataDir, client.Token(), client.LoginName(), apiBase); !saved) {
    logf("[cli] session save warning: {}", saved.error().message());
  }
  logf("[cli] login ok; session saved");
  return {};
}

Result<panel::Key> pickKey(const std::vector<panel::Key>& keys, const std::string& want) {
  const std::string w = str::trim(want);
  if (w.empty() && !keys.empty()) return keys.front();
  if (auto id = parseID(w)) {
    for (const auto& k : keys) {
      if (k.ID == *id) return k;
    }
    return fail(Error::because(
        conn::Cause::KeyNotFound,
        "key id " + std::to_string(*id) + " not found among WireGuard-Turn keys" + keysOnOffer(keys)));
  }
  const std::string part = keycache::ParseService(w).name;
  for (const auto& k : keys) {
    if (matchesName(k, w, part)) return k;
  }
  return fail(
      Error::because(conn::Cause::KeyNotFound,
                     "key " + str::quote(w) + " not found among WireGuard-Turn keys" + keysOnOffer(keys)));
}

Result<OfflineKey> resolveOfflineKey(const std::string& dataDir, const std::string& key) {
  std::string want = str::trim(key);
  if (want.empty()) {
    if (auto last = keycache::LoadLast(dataDir)) want = last->KeyName;
  }
  if (want.empty())
    return fail(Error::because(conn::Cause::KeyNotFound, "no key specified and no last-tunnel cache"));
  if (auto conf = keycache::LoadConfig(dataDir, want)) {
    panel::Key made;
    made.Name = want;
    made.ServiceName = keycache::ParseService(want).service;
    return OfflineKey{*conf, made};
  }
  if (auto saved = keycache::LoadKeysAny(dataDir); saved && !saved->keys.empty()) {
    if (auto chosen = pickKey(saved->keys, want)) {
      if (auto conf = keycache::LoadConfig(dataDir, chosen->Name)) return OfflineKey{*conf, *chosen};
    }
  }
  return fail(Error::because(conn::Cause::KeyNotFound, "no cached conf for key " + str::quote(want) +
                                                           " — connect once online with -login/-password"));
}

std::string serviceFor(const std::string& serviceFlag, const panel::Key& key, const std::string& keyFlag) {
  for (const std::string& candidate :
       {str::trim(serviceFlag), str::trim(key.ServiceName), keycache::ParseService(key.Name).service,
        keyFlag.empty() ? std::string() : keycache::ParseService(keyFlag).service}) {
    if (!candidate.empty()) return candidate;
  }
  return "";
}

Result<Selection> selectKey(const SignInInput& in) {
  std::string service = in.service;
  Result<Selection> selection = in.mode == Mode::CacheTunnel ? cacheTunnel(in, service)
                                : in.mode == Mode::Offline   ? offlineMode(in)
                                                             : online(in);
  // The key list and the answers it came in are gone; what they took is not kept for the session.
  heap::releaseFree();
  if (!selection) return selection;
  selection->service = serviceFor(service, selection->key, in.key);
  if (!selection->service.empty()) logf("[cli] R-ERUZ service={}", str::quote(selection->service));
  return selection;
}

}  // namespace app
