#pragma once
// The relay ("R-ERUZ") configuration: which relay peer and VK call links the free-turn client uses,
// where it listens, and how it talks. Fetched per service from the panel, cached per service on
// disk, and replaced by the cache or by built-in defaults whenever the fetch fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace xturn {

struct Config {
  std::string Host;
  std::vector<std::string> VKCallLinks;
  std::string VKCallLink;
  std::string LocalListenAddress;
  int64_t Threads = 0;
  std::string Transport;
  std::string Mode;
  std::string Obf;
  std::string ObfKey;
  std::string ServiceName;

  bool operator==(const Config&) const = default;
};

// The built-in configuration (relay address, call link and obfuscation key come from the build
// settings).
Config Default();

// What Fetch returns: a configuration that is always usable (fetched, else cached, else built-in)
// and the error of a fetch that could not be covered by the cache.
struct FetchResult {
  Config config;
  std::optional<Error> error;
};

// Asks `url` (with the service added to its query) for the service's configuration, sending
// `token` as a bearer token. A successful answer is repaired with Sync and cached.
FetchResult Fetch(const std::string& url, const std::string& token, const std::string& serviceName,
                  const std::string& dataDir);

// The cached configuration of the service, repaired with Sync; nullopt when missing or damaged.
std::optional<Config> LoadCached(const std::string& dataDir, const std::string& serviceName);

// Repairs a configuration in place: links reconciled, empty fields given their defaults.
void Sync(Config& config);

// The call links, trimmed, without blanks and duplicates, in order of first appearance; the single
// link stands in only when the list yields none.
std::vector<std::string> NormalizedVKCallLinks(const Config& config);

// One of the normalised links, chosen at random; empty when there is none.
std::string PickVKCallLink(const Config& config);

// Members in file order; "service_name" only when not empty.
jsonx::Json toJson(const Config& config);
// Decodes into an empty Config (absent members stay empty); a member of the wrong type fails.
Result<Config> fromJson(const jsonx::Json& value);

namespace detail {
// The URL with "service_name" set in its query (form encoding, parameters sorted by name).
std::string configURL(const std::string& url, const std::string& serviceName);
// The cache file's base name for a service: "default" for none, else unsafe characters as "_".
std::string sanitize(const std::string& serviceName);
std::string cachePath(const std::string& dataDir, const std::string& serviceName);
Status saveCache(const std::string& dataDir, const std::string& serviceName, const Config& config);
}  // namespace detail

}  // namespace xturn
