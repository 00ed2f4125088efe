#pragma once
// Which path last carried traffic on which network, kept across runs in a small file of the data
// directory, so that a network that blocks some call links starts on one that works at once. A
// network is known by what identifies a LAN: its gateway's address and the local subnet. The link
// itself is not stored, only its SHA-256: the file then holds nothing that could join a call.
//
// The file is written whole and atomically; an entry that cannot be read, names no network, or is
// older than `maxAge` (or dated in the future beyond a day of clock skew) is passed over as if it
// were not there, and a file that is not ours at all counts as empty. Reading and deciding are
// pure (decode, encode, lookup); RememberedPath and Remember do the file.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace relaypath {

struct Network {
  std::string gateway;  // "192.168.1.1"
  std::string subnet;   // "192.168.1.0/24"
  bool known() const { return !gateway.empty() && !subnet.empty(); }
  bool operator==(const Network&) const = default;
};

struct MemoryPolicy {
  std::chrono::hours maxAge{24 * 30};
  size_t maxNetworks = 32;  // the most recently used are kept
};

struct Entry {
  Network network;
  std::string linkDigest;  // lower-case hex SHA-256 of the call link
  std::chrono::sys_seconds workedAt{};
  bool operator==(const Entry&) const = default;
};

// "relay-paths.json" in the data directory.
std::string MemoryPath(const std::string& dataDir);
std::string LinkDigest(std::string_view link);

// The usable entries of a file's text at `now`; never fails.
std::vector<Entry> Decode(std::string_view text, std::chrono::sys_seconds now,
                          const MemoryPolicy& policy = {});
std::string Encode(const std::vector<Entry>& entries);
// The index among `links` of the one remembered for `network`, if any still is one of them.
std::optional<size_t> Lookup(const std::vector<Entry>& entries, const Network& network,
                             const std::vector<std::string>& links);
// `entries` with `network`'s entry replaced by one for `link` at `now`, most recent first, at most
// policy.maxNetworks of them.
std::vector<Entry> WithWorked(std::vector<Entry> entries, const Network& network, std::string_view link,
                              std::chrono::sys_seconds now, const MemoryPolicy& policy = {});

// The file: the remembered path for `network` among `links` (nothing for an unknown network or a
// missing or damaged file), and storing the one that worked (an unknown network stores nothing).
std::optional<size_t> RememberedPath(const std::string& dataDir, const Network& network,
                                     const std::vector<std::string>& links, std::chrono::sys_seconds now);
Status Remember(const std::string& dataDir, const Network& network, std::string_view link,
                std::chrono::sys_seconds now);

}  // namespace relaypath
