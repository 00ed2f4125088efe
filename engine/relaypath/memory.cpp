/*
 * Remembers, for each network, the digest of the link that last worked there, and finds that link
 * again in a later list of candidates. Storing goes through Remember, which decodes the old file,
 * lets WithWorked put the new entry in and writes the encoded result back. Reading goes through
 * RememberedPath, which decodes the same file and has Lookup match digests against the caller's
 * links. No state is held between calls, and the current time always comes from the caller.
 */
#include "relaypath/memory.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace relaypath {
namespace {

using std::chrono::sys_seconds;

constexpr int64_t kVersion = 1;
// A clock set back a little after an entry was written must not make it unreadable.
constexpr auto kSkew = std::chrono::hours(24);

// Upper-case hex is refused because Lookup compares digests as plain text with the lower-case
// output of LinkDigest.
bool isDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One entry of the file, or nullopt when any part of it is missing or malformed.
std::optional<Entry> readEntry(const jsonx::Json& item) {
  if (!jsonx::expectObject(item, "entry")) return std::nullopt;
  Entry e;
  std::string workedAt;
  if (!jsonx::getString(item, "gateway", e.network.gateway) ||
      !jsonx::getString(item, "subnet", e.network.subnet) || !jsonx::getString(item, "path", e.linkDigest) ||
      !jsonx::getString(item, "worked_at", workedAt)) {
    return std::nullopt;
  }
  auto when = rfc3339::parse(workedAt);
  // A key can be present with an empty value, so known() is still checked after the strings were
  // read.
  if (!e.network.known() || !isDigest(e.linkDigest) || !when) return std::nullopt;
  e.workedAt = when->seconds;
  return e;
}

}  // namespace

std::string MemoryPath(const std::string& dataDir) {
  return files::join(dataDir, "relay-paths.json");
}

std::string LinkDigest(std::string_view link) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(link.data()), link.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0xAF becomes "af", and 32 bytes give the 64 characters
  // that isDigest expects.
  for (unsigned char byte : md) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

std::vector<Entry> Decode(std::string_view text, sys_seconds now, const MemoryPolicy& policy) {
  auto parsed = jsonx::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  int64_t version = 0;
  if (!jsonx::getInt(*parsed, "version", version) || version != kVersion) return {};
  const jsonx::Json* list = jsonx::member(*parsed, "networks");
  if (!list || !list->is_array()) return {};
  std::vector<Entry> out;
  for (const auto& item : *list) {
    auto e = readEntry(item);
    // Both limits are inclusive. Under the default policy an entry exactly 30 days old is kept and
    // one a second older is dropped; one dated 24 hours ahead is also kept.
    if (!e || e->workedAt + policy.maxAge < now || e->workedAt > now + kSkew) continue;
    // A network listed twice (a file edited by hand): its first, most recent entry counts.
    if (std::any_of(out.begin(), out.end(), [&](const Entry& seen) { return seen.network == e->network; }))
      continue;
    out.push_back(std::move(*e));
  }
  return out;
}

std::string Encode(const std::vector<Entry>& entries) {
  jsonx::Json list = jsonx::Json::array();
  for (const auto& e : entries) {
    jsonx::Json item = jsonx::Json::object();
    item["gateway"] = e.network.gateway;
    item["subnet"] = e.network.subnet;
    item["path"] = e.linkDigest;
    item["worked_at"] = rfc3339::format({e.workedAt, 0});
    list.push_back(std::move(item));
  }
  jsonx::Json root = jsonx::Json::object();
  root["version"] = kVersion;
  root["networks"] = std::move(list);
  return jsonx::encodeIndented(root) + "\n";
}

std::optional<size_t> Lookup(const std::vector<Entry>& entries, const Network& network,
                             const std::vector<std::string>& links) {
  if (!network.known()) return std::nullopt;
  auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.network == network; });
  if (entry == entries.end()) return std::nullopt;
  // The digest cannot be turned back into a link, so each candidate is hashed until one matches.
  // The result is a position in `links` as passed in, the lowest one if a link is repeated.
  for (size_t i = 0; i < links.size(); ++i) {
    if (LinkDigest(links[i]) == entry->linkDigest) return i;
  }
  return std::nullopt;
}

std::vector<Entry> WithWorked(std::vector<Entry> entries, const Network& network, std::string_view link,
                              sys_seconds now, const MemoryPolicy& policy) {
  // Erasing first keeps one entry per network, whichever link it held before.
  std::erase_if(entries, [&](const Entry& e) { return e.network == network; });
  entries.insert(entries.begin(), Entry{network, LinkDigest(link), now});
  // The sort is stable, so the new entry, inserted at the front, stays ahead of others with the
  // same time. The cut below then drops the oldest: with 33 entries and a limit of 32, the last
  // one goes.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.workedAt > b.workedAt; });
  if (entries.size() > policy.maxNetworks) entries.resize(policy.maxNetworks);
  return entries;
}

std::optional<size_t> RememberedPath(const std::string& dataDir, const Network& network,
                                     const std::vector<std::string>& links, sys_seconds now) {
  if (!network.known()) return std::nullopt;
  auto text = files::read(MemoryPath(dataDir));
  if (!text) return std::nullopt;
  return Lookup(Decode(*text, now), network, links);
}

Status Remember(const std::string& dataDir, const Network& network, std::string_view link, sys_seconds now) {
  if (!network.known()) return {};
  const std::string path = MemoryPath(dataDir);
  std::vector<Entry> entries;
  // Entries that Decode passes over are not written back, so each store also clears expired ones
  // from the file.
  if (auto text = files::read(path)) entries = Decode(*text, now);
  // Losing it to a system crash costs one slower start: not worth a sync.
  return files::writeAtomic(path, Encode(WithWorked(std::move(entries), network, link, now)), 0600,
                            files::Durability::Unsynced);
}

}  // namespace relaypath
