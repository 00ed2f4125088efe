#pragma once
// The account's WireGuard-Turn keys as the engine keeps them after a sign-in, for the key picker:
// the object {"login":…,"keys":[{"name":…,"vpn_name":…,"frozen":…},…]} that "-list-keys" prints
// and the service's keys event carries. Members the picker has no use for are ignored.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace keylist {

struct Key {
  std::string name;     // what the key field holds: "wg-turn:home"
  std::string vpnName;  // the account's own word for it
  bool frozen = false;  // listed but not usable
  bool operator==(const Key&) const = default;
};

Result<std::vector<Key>> fromJson(const jsonx::Json& object);
Result<std::vector<Key>> parse(std::string_view text);

}  // namespace keylist
