#include "freeturn/ensure.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/fdio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "httpc/httpc.h"

namespace freeturn {

using namespace std::chrono_literals;

namespace {

constexpr const char* kUserAgent = "zepra-tunlet-cli";
constexpr size_t kReleaseJSONLimit = 1 << 20;
// No release asset comes near this; the cap only keeps a misbehaving server from filling memory.
constexpr size_t kDownloadLimit = size_t{512} << 20;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string stampPath(const std::string& clientPath) { return clientPath + ".version"; }

std::string readStamp(const std::string& clientPath) {
  auto text = files::read(stampPath(clientPath));
  return text ? str::trim(*text) : std::string();
}

void writeStamp(const std::string& clientPath, const std::string& tag) {
  (void)files::write(stampPath(clientPath), str::trim(tag) + "\n", 0644);
}

// A directory is never a usable client, whatever its size.
bool cachedOK(const std::string& path) { return files::isRegular(path) && files::sizeOf(path) > 0; }

void makeExecutable(const std::string& path) { (void)::chmod(path.c_str(), 0755); }

std::string unixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string unixNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string hexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// GitHub's release JSON: the latest release, or one release by its tag at the same API.
Result<jsonx::Json> releaseJSON(const std::string& url) {
  httpc::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", kUserAgent}};
  req.bodyLimit = kReleaseJSONLimit;
  auto resp = httpc::New(20s)->Do(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("GitHub releases HTTP {}", resp->status));
  auto doc = jsonx::parse(resp->body);
  if (!doc) return fail(doc.error());
  if (auto ok = jsonx::expectObject(*doc, "release"); !ok) return fail(ok.error());
  return doc;
}

std::string releaseByTagURL(const std::string& tag) {
  std::string latest = trimSlashes(str::trim(settings::freeturnLatestAPI()));
  if (!str::endsWith(latest, "/latest")) return {};
  return latest.substr(0, latest.size() - std::string_view("latest").size()) + "tags/" + tag;
}

// The "sha256:<hex>" digest the release publishes for the asset, in lower case; empty when none.
std::string publishedDigest(const jsonx::Json& release, const std::string& asset) {
  const jsonx::Json* assets = jsonx::member(release, "assets");
  if (!assets || !assets->is_array()) return {};
  for (const auto& a : *assets) {
    if (!a.is_object()) continue;
    std::string name, digest;
    if (!jsonx::getString(a, "name", name) || !jsonx::getString(a, "digest", digest)) continue;
    if (name != asset) continue;
    digest = str::trim(digest);
    if (!str::startsWith(str::toLower(digest), "sha256:")) return {};
    return str::toLower(str::trim(digest.substr(7)));
  }
  return {};
}

bool looksLikeSHA256(const std::string& hex) {
  return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Entries of ZEPRA_FREETURN_SHA256 that name this asset ("asset=hex") or this release of it
// ("tag/asset=hex").
std::vector<std::string> configuredDigests(const std::string& release, const std::string& asset) {
  std::string list = settings::freeturnSHA256();
  for (char& c : list) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> out;
  for (const auto& entry : str::fields(list)) {
    size_t eq = entry.rfind('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    std::string hex = str::toLower(entry.substr(eq + 1));
    if (!looksLikeSHA256(hex)) continue;
    if (key == asset || key == release + "/" + asset) out.push_back(hex);
  }
  return out;
}

Status fileError(const std::string& tmp, Error e) {
  ::unlink(tmp.c_str());
  return fail(std::move(e));
}

}  // namespace

std::string ClientAssetName() {
  const char* env = std::getenv("FREETURN_CLIENT_ASSET");
  std::string name = env ? str::trim(env) : std::string();
  if (!name.empty()) return name;
  return fmt::format("client-{}-{}", platform::osName(), platform::archName());
}

std::string ClientPath(const std::string& dataDir) { return files::join(files::join(dataDir, "bin"), ClientAssetName()); }

Result<std::string> LatestReleaseTag() {
  auto release = releaseJSON(str::trim(settings::freeturnLatestAPI()));
  if (!release) return fail(release.error());
  std::string tag;
  if (auto ok = jsonx::getString(*release, "tag_name", tag); !ok) return fail(ok.error());
  tag = str::trim(tag);
  if (tag.empty()) return fail("empty release tag");
  return tag;
}

namespace detail {

std::string cacheBust(const std::string& address, const std::string& value) {
  std::string out = str::trim(address);
  out += str::contains(out, "?") ? "&" : "?";
  return out + "v=" + value;
}

std::string clientURL(const std::string& tag, const std::string& asset) {
  return trimSlashes(str::trim(settings::freeturnDownloadBase())) + "/" + tag + "/" + asset;
}

std::string routesURL() { return trimSlashes(str::trim(settings::freeturnScriptsBase())) + "/routes-macos.sh"; }

std::vector<std::string> expectedDigests(const std::string& release, const std::string& asset) {
  // A digest pinned with the build is trusted over what the download's own site says.
  auto configured = configuredDigests(release, asset);
  if (!configured.empty()) return configured;
  std::string url = release == "latest" ? str::trim(settings::freeturnLatestAPI()) : releaseByTagURL(release);
  if (url.empty()) return {};
  auto meta = releaseJSON(url);
  if (!meta) {
    logf("[freeturn] release metadata for {}: {}", release, meta.error().message());
    return {};
  }
  std::string digest = publishedDigest(*meta, asset);
  if (!looksLikeSHA256(digest)) return {};
  return {digest};
}

Status downloadFile(const std::string& address, const std::string& destination,
                    const std::optional<std::vector<std::string>>& acceptedSHA256) {
  if (auto ok = files::mkdirAll(files::dirName(destination), 0755); !ok) return ok;

  httpc::Request req;
  req.url = address;
  req.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", kUserAgent}};
  req.bodyLimit = kDownloadLimit;
  auto resp = httpc::New(300s)->Do(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    std::string text = str::trim(std::string_view(resp->body).substr(0, 512));
    return fail(fmt::format("download {}: HTTP {} {}", address, resp->status, text));
  }

  const std::string tmp = destination + ".tmp";
  // Not executable until the digest has been checked; never through a planted link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(pathError("open", tmp, errno));
  if (auto written = fdio::writeAll(fd, resp->body); !written) {
    ::close(fd);
    return fileError(tmp, pathError("write", tmp, written.error().sysErrno()));
  }
  if (::close(fd) != 0) return fileError(tmp, pathError("close", tmp, errno));

  if (acceptedSHA256) {
    if (acceptedSHA256->empty()) {
      return fileError(tmp, Error(fmt::format("download {}: integrity check failed: no SHA-256 digest is known for it",
                                              address)));
    }
    std::string got = hexSHA256(resp->body);
    bool match = false;
    for (const auto& want : *acceptedSHA256) match = match || want == got;
    if (!match) {
      return fileError(tmp, Error(fmt::format("download {}: integrity check failed: SHA-256 {} is not the published digest",
                                              address, got)));
    }
  }
  makeExecutable(tmp);
  if (::rename(tmp.c_str(), destination.c_str()) != 0) return fileError(tmp, pathError("rename", destination, errno));
  return {};
}

}  // namespace detail

Result<std::string> EnsureClient(const std::string& dataDir, const std::string& customPath, bool noUpdate,
                                 const std::string& version) {
  if (std::string custom = str::trim(customPath); !custom.empty()) {
    if (!files::exists(custom) || files::isDir(custom) || files::sizeOf(custom) <= 0) {
      return fail("freeturn binary not found: " + custom);
    }
    makeExecutable(custom);
    logf("[freeturn] using custom binary {} (updates disabled)", custom);
    return custom;
  }

  const std::string path = ClientPath(dataDir);
  const std::string asset = ClientAssetName();
  logf("[freeturn] platform={}/{} asset={}", platform::osName(), platform::archName(), asset);

  std::string want = version;
  if (want.empty() && !noUpdate) {
    if (auto tag = LatestReleaseTag(); tag) {
      logf("[freeturn] latest release: {}", *tag);
      want = *tag;
    } else {
      logf("[freeturn] latest release check failed: {}", tag.error().message());
    }
  }
  if (want.empty()) want = "latest";

  const std::string have = readStamp(path);
  const bool usable = cachedOK(path);
  if (usable) {
    if (noUpdate) {
      logf("[freeturn] using cached binary (updates disabled) {} ({})", path, have);
      makeExecutable(path);
      return path;
    }
    if (want == "latest" || want == have) {
      logf("[freeturn] using cached binary {} ({})", path, have);
      makeExecutable(path);
      return path;
    }
    logf("[freeturn] update available: have {} → want {}; downloading…", str::quote(have), str::quote(want));
  }

  const std::string url = want == "latest"
                              ? detail::cacheBust(str::trim(settings::freeturnLatestDownload()) + asset, unixSeconds())
                              : detail::cacheBust(detail::clientURL(want, asset), want);
  logf("[freeturn] downloading {}", url);
  if (auto ok = detail::downloadFile(url, path, detail::expectedDigests(want, asset)); !ok) {
    if (!usable) return fail(ok.error());
    logf("[freeturn] download failed ({}); using cached {}", ok.error().message(), path);
    makeExecutable(path);
    return path;
  }

  std::string installed = want;
  if (want == "latest") {
    auto tag = LatestReleaseTag();
    installed = tag ? *tag : "latest";
  }
  writeStamp(path, installed);
  logf("[freeturn] installed {} ({})", path, installed);
  return path;
}

Result<std::string> EnsureRoutesScript(const std::string& dataDir) {
  const std::string path = files::join(files::join(dataDir, "scripts"), "routes-macos.sh");
  const std::string url = detail::cacheBust(detail::routesURL(), unixNanos());
  const bool usable = cachedOK(path);
  if (auto ok = detail::downloadFile(url, path, std::nullopt); !ok) {
    if (!usable) return fail(ok.error());
    logf("[freeturn] using cached routes script (offline): {}", path);
    makeExecutable(path);
    return path;
  }
  makeExecutable(path);
  logf("[freeturn] routes script → {}", path);
  return path;
}

}  // namespace freeturn
