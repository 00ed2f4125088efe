/*
 * Builds, completes, stores and reloads the relay settings, and forms the request URL and the
 * cache file name for a service. Settings read from JSON pass through fromJson, which stops at a
 * bad field, and then need Sync, which fills gaps and makes the link list and the single link
 * agree; LoadCached runs both in that order. LoadCached and saveCache find the same file because
 * both ask cachePath. The one state shared between calls is the random generator in pickOne,
 * behind its own mutex.
 */
#include "xturn/xturn.h"

#include <mutex>
#include <random>
#include <set>

#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "xturn/urlquery.h"

namespace xturn {
namespace {

constexpr const char* kDefaultListen = "127.0.0.1:9000";
constexpr int64_t kDefaultThreads = 12;

bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isContinuation(std::string_view s, size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  return c >= lo && c <= hi;
}

// Length of the UTF-8 character at `i`; an invalid byte counts as a character of its own.
size_t charLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0xC2 && c <= 0xDF) return isContinuation(s, i + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range after some lead bytes: E0 below A0 would be an overlong
    // form, ED above 9F a surrogate. The F0 and F4 limits below likewise shut out overlong forms
    // and values beyond U+10FFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return isContinuation(s, i + 1, lo, hi) && isContinuation(s, i + 2) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return isContinuation(s, i + 1, lo, hi) && isContinuation(s, i + 2) && isContinuation(s, i + 3) ? 4 : 1;
  }
  return 1;
}

// The generator behind PickVKCallLink: seeded unpredictably once, shared by every thread.
std::string pickOne(const std::vector<std::string>& links) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<size_t> index(0, links.size() - 1);
  return links[index(generator)];
}

}  // namespace

Config Default() {
  Config c;
  c.Host = settings::defaultRelay();
  c.VKCallLink = settings::defaultVKCallLink();
  c.VKCallLinks = {c.VKCallLink};
  c.LocalListenAddress = kDefaultListen;
  c.Threads = kDefaultThreads;
  c.Transport = "tcp";
  c.Mode = "udp";
  c.Obf = "rtpopus";
  c.ObfKey = settings::defaultObfKey();
  return c;
}

// Trims, drops blanks and keeps the first of equal links, in their order: {" a ", "a", "", "b"}
// gives {"a", "b"}. The single VKCallLink counts only when the list yields nothing.
std::vector<std::string> NormalizedVKCallLinks(const Config& config) {
  std::vector<std::string> links;
  std::set<std::string> seen;
  for (const auto& entry : config.VKCallLinks) {
    std::string link = str::trim(entry);
    if (link.empty() || !seen.insert(link).second) continue;
    links.push_back(link);
  }
  if (links.empty()) {
    std::string single = str::trim(config.VKCallLink);
    if (!single.empty()) links.push_back(single);
  }
  return links;
}

void Sync(Config& config) {
  // The list has to be settled first, because the single link is then taken from its front.
  // Running Sync again changes nothing. Host and ObfKey get no default here, so an empty host
  // stays visible to the check in Fetch.
  config.VKCallLinks = NormalizedVKCallLinks(config);
  config.VKCallLink = config.VKCallLinks.empty() ? "" : config.VKCallLinks.front();
  if (str::trim(config.LocalListenAddress).empty()) config.LocalListenAddress = kDefaultListen;
  if (config.Threads <= 0) config.Threads = kDefaultThreads;
  if (config.Transport.empty()) config.Transport = "tcp";
  if (config.Mode.empty()) config.Mode = "udp";
  if (config.Obf.empty()) config.Obf = "rtpopus";
}

std::string PickVKCallLink(const Config& config) {
  auto links = NormalizedVKCallLinks(config);
  if (links.empty()) return "";
  if (links.size() == 1) return links.front();
  return pickOne(links);
}

// The keys must match those in fromJson, or a cached copy loses the field when it is read back.
jsonx::Json toJson(const Config& config) {
  jsonx::Json j = jsonx::Json::object();
  j["host"] = config.Host;
  j["vk_call_links"] = jsonx::Json::array();
  for (const auto& link : config.VKCallLinks) j["vk_call_links"].push_back(link);
  j["vk_call_link"] = config.VKCallLink;
  j["local_listen_address"] = config.LocalListenAddress;
  j["threads"] = config.Threads;
  j["transport"] = config.Transport;
  j["mode"] = config.Mode;
  j["obf"] = config.Obf;
  j["obf_key"] = config.ObfKey;
  if (!config.ServiceName.empty()) j["service_name"] = config.ServiceName;
  return j;
}

Result<Config> fromJson(const jsonx::Json& value) {
  // A bare null is not a configuration: treating it as an empty one would replace a good cache.
  if (auto ok = jsonx::expectObject(value, "xturn.Config"); !ok) return fail(ok.error());
  Config c;
  // All getters run before the loop looks at a status; the first failure in this order is the one
  // returned, and the partly filled `c` is discarded.
  for (auto status :
       {jsonx::getString(value, "host", c.Host), jsonx::getStringList(value, "vk_call_links", c.VKCallLinks),
        jsonx::getString(value, "vk_call_link", c.VKCallLink),
        jsonx::getString(value, "local_listen_address", c.LocalListenAddress),
        jsonx::getInt(value, "threads", c.Threads), jsonx::getString(value, "transport", c.Transport),
        jsonx::getString(value, "mode", c.Mode), jsonx::getString(value, "obf", c.Obf),
        jsonx::getString(value, "obf_key", c.ObfKey),
        jsonx::getString(value, "service_name", c.ServiceName)}) {
    if (!status) return fail(status.error());
  }
  return c;
}

// A file that is absent, is not JSON or has a bad field gives nullopt alike, so the caller sees
// just "no cache". Sync runs here too, since the file may lack values that the rest relies on.
std::optional<Config> LoadCached(const std::string& dataDir, const std::string& serviceName) {
  auto text = files::read(detail::cachePath(dataDir, serviceName));
  if (!text) return std::nullopt;
  auto parsed = jsonx::parse(*text);
  if (!parsed) return std::nullopt;
  auto config = fromJson(*parsed);
  if (!config) return std::nullopt;
  Sync(*config);
  return *config;
}

namespace detail {

std::string configURL(const std::string& url, const std::string& serviceName) {
  std::string u = str::trim(url);
  if (u.empty()) return "";
  std::string service = str::trim(serviceName);
  if (service.empty()) return u;
  auto parsed = parseURL(u);
  // A URL that does not parse still gets the parameter, by plain appending; Fetch then parses the
  // result itself and reports the error.
  if (!parsed)
    return u + (u.find('?') == std::string::npos ? "?" : "&") + "service_name=" + formEscape(service);
  Query query = parseQuery(parsed->rawQuery);
  query["service_name"] = {service};
  parsed->rawQuery = encodeQuery(query);
  return parsed->text();
}

std::string sanitize(const std::string& serviceName) {
  std::string s = str::trim(serviceName);
  if (s.empty()) return "default";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = charLength(s, i);
    // One '_' stands for a whole character, not for each of its bytes: "a/é" gives "a__". Slashes
    // and dots are replaced as well, so ".." becomes "__" and the name cannot lead out of the
    // cache directory.
    out += len == 1 && isNameByte(static_cast<unsigned char>(s[i])) ? s[i] : '_';
    i += len;
  }
  return out.empty() ? "default" : out;
}

// A blank service name maps to default.json through sanitize.
std::string cachePath(const std::string& dataDir, const std::string& serviceName) {
  return files::join(files::join(dataDir, "cache/xturn"), sanitize(serviceName) + ".json");
}

Status saveCache(const std::string& dataDir, const std::string& serviceName, const Config& config) {
  // The directory must exist before the file is written into it. The file itself gets mode 0600,
  // as it holds the ObfKey.
  if (auto ok = files::mkdirAll(files::join(dataDir, "cache/xturn"), 0755); !ok) return ok;
  // Not synced: the panel holds the settings, and a system crash that empties this copy leaves a run
  // without a cache, which an unreadable cache already is.
  return files::writeAtomic(cachePath(dataDir, serviceName), jsonx::encodeIndented(toJson(config)), 0600,
                            files::Durability::Unsynced);
}

}  // namespace detail

}  // namespace xturn
