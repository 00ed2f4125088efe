/*
 * Reads the key list strictly: parse decodes the text, fromJson checks its shape, and the first
 * entry that fails a check fails the whole list.
 */
#include "keylist.h"

namespace keylist {

Result<std::vector<Key>> fromJson(const jsonx::Json& object) {
  if (auto r = jsonx::expectObject(object, "key list"); !r) return fail(r.error());
  const jsonx::Json* keys = jsonx::member(object, "keys");
  // An object without the member gives an empty list, not an error; a member that is present but
  // no list fails below.
  if (keys == nullptr) return std::vector<Key>{};
  if (!keys->is_array()) return fail("member \"keys\" must be a list");
  std::vector<Key> out;
  for (const auto& entry : *keys) {
    if (auto r = jsonx::expectObject(entry, "key"); !r) return fail(r.error());
    Key key;
    if (auto r = jsonx::getString(entry, "name", key.name); !r) return fail(r.error());
    if (auto r = jsonx::getString(entry, "vpn_name", key.vpnName); !r) return fail(r.error());
    if (auto r = jsonx::getBool(entry, "frozen", key.frozen); !r) return fail(r.error());
    // A key without a name cannot be asked for.
    if (!key.name.empty()) out.push_back(std::move(key));
  }
  return out;
}

Result<std::vector<Key>> parse(std::string_view text) {
  auto parsed = jsonx::parse(text);
  if (!parsed) return fail(parsed.error());
  return fromJson(*parsed);
}

}  // namespace keylist
