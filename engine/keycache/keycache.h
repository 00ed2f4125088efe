#pragma once
// What lets the engine connect without the panel: the account's last key list, the WireGuard
// configuration of every key used, and a record of the last tunnel.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "panel/panel.h"

namespace keycache {

struct LastTunnel {
  std::string KeyName;
  std::string ServiceName;  // left out of the file when empty
  std::string Login;        // left out of the file when empty
  rfc3339::Time SavedAt;
};

// A blank login saves nothing (and succeeds), and neither does an empty list while a list with
// keys is saved: an account that shows no keys for a while must not cost the offline runs theirs.
Status SaveKeys(const std::string& dataDir, const std::string& login, const std::vector<panel::Key>& keys);
// The list saved for this login (letter case aside).
std::optional<std::vector<panel::Key>> LoadKeys(const std::string& dataDir, const std::string& login);

struct SavedKeys {
  std::vector<panel::Key> keys;
  std::string login;  // exactly as stored, possibly empty
};
// Whatever list is saved, whoever it belongs to.
std::optional<SavedKeys> LoadKeysAny(const std::string& dataDir);

// The saved list as the panel reads it: {"login":…,"keys":[…]} with each key as panel::keyToJson
// writes it. With a login, only that account's list; without one, whatever list is saved. No list:
// an empty one, so that a picker simply shows nothing yet.
jsonx::Json SavedKeysJson(const std::string& dataDir, const std::string& login);

// A blank key name or an empty configuration saves nothing (and succeeds).
Status SaveConfig(const std::string& dataDir, const std::string& keyName, std::string_view conf);
std::optional<std::string> LoadConfig(const std::string& dataDir, const std::string& keyName);
// keys/<file name>.conf under the data directory, always inside "keys".
std::string ConfPath(const std::string& dataDir, const std::string& keyName);

struct ServiceAndName {
  std::string service;
  std::string name;
};
// "service:name" split at the first colon; without a service part (no colon, or a leading one)
// the whole trimmed text is the name.
ServiceAndName ParseService(std::string_view text);

Status SaveLast(const std::string& dataDir, const std::string& login, const std::string& keyName,
                const std::string& serviceName);
std::optional<LastTunnel> LoadLast(const std::string& dataDir);

namespace detail {
// The key list's file: the layout of jsonx::encodeIndented, made without building the document,
// in pieces of some 64 kB handed to `sink` in order (the first ends with the saved time's line).
// False when the sink refused a piece, which ends it.
bool encodeKeysTo(const std::string& login, const std::string& savedAt, const std::vector<panel::Key>& keys,
                  const std::function<bool(std::string_view)>& sink);
// The same as one text.
std::string encodeKeys(const std::string& login, const std::string& savedAt,
                       const std::vector<panel::Key>& keys);
// Whether the file at `path` holds this list, as encodeKeys writes it, but for the saved time.
bool sameApartFromSavedAt(const std::string& path, const std::string& login,
                          const std::vector<panel::Key>& keys);
// The key name's file name: " ", "/", ":", "\" (and NUL) as "_"; "xturn" when empty.
std::string sanitize(std::string_view keyName);
}  // namespace detail

}  // namespace keycache
