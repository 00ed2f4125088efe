#pragma once
// Sign-in and key choice: which key this run connects with and that key's WireGuard
// configuration, from the panel when it answers and from the caches when it does not.
#include <functional>
#include <string>
#include <vector>

#include "app/flags.h"
#include "base/error.h"
#include "panel/panel.h"

namespace app {

struct SignInInput {
  std::string dataDir;
  std::string apiBase;
  // Trimmed flag values.
  std::string login;
  std::string password;
  std::string key;
  std::string service;
  Mode mode = Mode::Online;
  // Called before sign-in first writes to the data directory (empty: it is ready already).
  std::function<void()> claimDataDir;
  // Called once the panel's key list gave the key, before its configuration downloads, with
  // whether the list came from the cache: what needs only the key can start there (may be empty).
  std::function<void(const panel::Key& key, bool offline)> onKeyChosen;
};

struct Selection {
  std::string conf;  // the key's WireGuard configuration, as downloaded or cached
  panel::Key key;
  bool offline = false;    // something came from the caches instead of the panel
  bool fromCache = false;  // the configuration came from the key cache
  std::string service;     // the relay configuration's service name, possibly empty
};

// Settles key and configuration for the mode, then the service name. An error is the run's fatal
// error, text as it should be shown.
Result<Selection> selectKey(const SignInInput& in);

// Leaves the client holding an accepted token: the saved session's, or a fresh sign-in's. The saved
// session is deleted only when the panel rejects its token; one that could not be checked is kept.
// `beforeSave` (may be empty) runs before a fresh session is first written.
Status ensureAuth(panel::Client& client, const std::string& dataDir, std::string login,
                  const std::string& password, const std::string& apiBase,
                  const std::function<void()>& beforeSave = {});

// One key of the list by id, name, VPN name or name part; list order decides between matches.
Result<panel::Key> pickKey(const std::vector<panel::Key>& keys, const std::string& want);

struct OfflineKey {
  std::string conf;
  panel::Key key;
};
// A key and its configuration from the caches alone.
Result<OfflineKey> resolveOfflineKey(const std::string& dataDir, const std::string& key);

// The service name: -service, else the key's service, else the service part of its name, else the
// service part of -key.
std::string serviceFor(const std::string& serviceFlag, const panel::Key& key, const std::string& keyFlag);

}  // namespace app
