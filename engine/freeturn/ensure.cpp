#include "freeturn/ensure.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>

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
// Relay clients are a few MiB; a body past this is not one, and is cut off rather than stored.
constexpr size_t kDownloadLimit = size_t{64} << 20;
// Enough of an error page to say what went wrong.
constexpr size_t kErrorTextLimit = 512;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string stampPath(const std::string& clientPath) { return clientPath + ".version"; }
// The SHA-256 of the client as it was verified at download, checked again before every use.
std::string recordedDigestPath(const std::string& clientPath) { return clientPath + ".sha256"; }

std::string readStamp(const std::string& clientPath) {
  auto text = files::read(stampPath(clientPath));
  return text ? str::trim(*text) : std::string();
}

void writeStamp(const std::string& clientPath, const std::string& tag) {
  (void)files::write(stampPath(clientPath), str::trim(tag) + "\n", 0644);
}

// A directory or a link is never a usable file, whatever its size.
bool cachedOK(const std::string& path) { return files::regularFileSize(path) > 0; }

void makeExecutable(const std::string& path) { (void)files::chmodFile(path, 0755); }

std::string unixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string unixNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// SHA-256 fed piece by piece, so neither a download nor a cached client is held whole to hash it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool looksLikeSHA256(const std::string& hex) {
  return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Logs, every few seconds of silence, what the engine is waiting for.
std::function<void(std::chrono::seconds)> reportSilence(std::string what) {
  return [what = std::move(what)](std::chrono::seconds waited) {
    logf("[freeturn] {}: no answer for {} s", what, waited.count());
  };
}

double megabytes(uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

// The progress of one download, as log lines: at most one a second while it runs, and a last one
// when it is complete. A download over within a second needs none.
class ProgressLines {
 public:
  explicit ProgressLines(std::string asset) : asset_(std::move(asset)) {}

  void update(uint64_t received, uint64_t total) {
    received_ = received;
    total_ = total;
    const auto now = std::chrono::steady_clock::now();
    if (total_ > 0 && received_ >= total_) {
      if (lines_ > 0) finish(received_);
    } else if (now - last_ >= 1s) {
      log(now);
    }
  }

  // The transfer is over and whole: its last line, when it had any.
  void finish(uint64_t received) {
    if (lines_ == 0 || finished_) return;
    finished_ = true;
    received_ = received;
    log(std::chrono::steady_clock::now());
  }

 private:
  void log(std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? megabytes(received_) / seconds : 0;
    if (total_ > 0) {
      const uint64_t percent = std::min<uint64_t>(100, received_ * 100 / total_);
      logf("[freeturn] downloading {}: {}% ({:.1f} MB of {:.1f} MB, {:.1f} MB/s)", asset_, percent,
           megabytes(received_), megabytes(total_), rate);
    } else {
      logf("[freeturn] downloading {}: {:.1f} MB ({:.1f} MB/s)", asset_, megabytes(received_), rate);
    }
    last_ = now;
    ++lines_;
  }

  std::string asset_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = started_;
  uint64_t received_ = 0;
  uint64_t total_ = 0;
  int lines_ = 0;
  bool finished_ = false;
};

// GitHub's release JSON: the latest release, or one release by its tag at the same API.
Result<jsonx::Json> releaseJSON(const std::string& url) {
  httpc::Request req;
  req.url = url;
  req.onWaiting = reportSilence("fetching the release information");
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

Result<std::string> tagOf(const jsonx::Json& release) {
  std::string tag;
  if (auto ok = jsonx::getString(release, "tag_name", tag); !ok) return fail(ok.error());
  tag = str::trim(tag);
  if (tag.empty()) return fail("empty release tag");
  return tag;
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

// detail::expectedDigests, with the metadata of `release` when it is in hand already (null: it is
// asked for).
std::vector<std::string> digestsFor(const std::string& release, const std::string& asset,
                                    const jsonx::Json* metadata) {
  // A digest pinned with the build is trusted over what the download's own site says.
  auto configured = configuredDigests(release, asset);
  if (!configured.empty()) return configured;
  Result<jsonx::Json> fetched = fail("not asked");
  if (!metadata) {
    std::string url =
        release == "latest" ? str::trim(settings::freeturnLatestAPI()) : releaseByTagURL(release);
    if (url.empty()) return {};
    fetched = releaseJSON(url);
    if (!fetched) {
      logf("[freeturn] release metadata for {}: {}", release, fetched.error().message());
      return {};
    }
    metadata = &*fetched;
  }
  std::string digest = publishedDigest(*metadata, asset);
  if (!looksLikeSHA256(digest)) return {};
  return {digest};
}

// The download's temporary file: closed and deleted on every way out but the rename.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status close() {
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(pathError("close", path_, errno));
    return {};
  }
  Status renameTo(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0)
      return fail(pathError("rename", destination, errno));
    kept_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

// What a cached client is worth: usable only when it is still the file whose digest was checked
// when it was downloaded.
struct Cached {
  bool present = false;  // something is there that is, or pretends to be, a client
  bool verified = false;
  std::string problem;  // why a present client is not used
  std::string digest;   // a verified client's SHA-256
};

Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(pathError("open", path, errno));
  Sha256 hash;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash.hex();
}

Cached inspectCached(const std::string& path, const std::string& stamp, const std::string& asset) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return {true, false, "it is a symbolic link"};
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return {};
  if (st.st_uid != ::geteuid()) {
    return {true, false, fmt::format("it is owned by uid {}, not by the engine's user", st.st_uid)};
  }
  auto got = fileSHA256(path);
  if (!got) return {true, false, got.error().message()};
  auto recorded = files::read(recordedDigestPath(path));
  std::string want = recorded ? str::toLower(str::trim(*recorded)) : std::string();
  if (looksLikeSHA256(want)) {
    if (*got == want) return {true, true, {}, *got};
    return {true, false,
            fmt::format("its SHA-256 {} is not the digest {} recorded at its download", *got, want)};
  }
  // A client from a version that recorded no digest: only a digest pinned with the build vouches
  // for it offline; anything else is downloaded again and checked.
  for (const auto& pinned : configuredDigests(stamp, asset)) {
    if (pinned == *got) {
      (void)files::writeAtomic(recordedDigestPath(path), *got + "\n", 0600);
      return {true, true, {}, *got};
    }
  }
  return {true, false, "no SHA-256 digest was recorded at its download"};
}

}  // namespace

std::string ClientAssetName() {
  const char* env = std::getenv("FREETURN_CLIENT_ASSET");
  std::string name = env ? str::trim(env) : std::string();
  if (!name.empty()) return name;
  return fmt::format("client-{}-{}", platform::osName(), platform::archName());
}

std::string ClientPath(const std::string& dataDir) { return files::join(files::join(dataDir, "bin"), ClientAssetName()); }

std::optional<VerifiedClient> VerifiedCachedClient(const std::string& dataDir) {
  const std::string path = ClientPath(dataDir);
  Cached cached = inspectCached(path, readStamp(path), ClientAssetName());
  if (!cached.verified) return std::nullopt;
  return VerifiedClient{path, std::move(cached.digest)};
}

Result<std::string> FileSHA256(const std::string& path) {
  return fileSHA256(path);
}

Result<std::string> LatestReleaseTag() {
  auto release = releaseJSON(str::trim(settings::freeturnLatestAPI()));
  if (!release) return fail(release.error());
  return tagOf(*release);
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
  return digestsFor(release, asset, nullptr);
}

Result<std::string> downloadFile(const std::string& address, const std::string& destination,
                                 const std::optional<std::vector<std::string>>& acceptedSHA256) {
  if (auto ok = files::mkdirAll(files::dirName(destination), 0755); !ok) return fail(ok.error());

  // Not executable until the digest has been checked; a fresh file, never a planted link.
  auto fd = files::createFresh(destination + ".tmp", 0644);
  if (!fd) return fail(fd.error());
  TempFile tmp(destination + ".tmp", *fd);

  Sha256 hash;
  size_t received = 0;
  httpc::Request req;
  req.url = address;
  req.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", kUserAgent}};
  req.bodyLimit = kErrorTextLimit;
  req.bodySink = [&](std::string_view piece) -> Status {
    received += piece.size();
    if (received > kDownloadLimit) {
      return fail(
          fmt::format("download {}: larger than {} MiB, not a relay client", address, kDownloadLimit >> 20));
    }
    hash.update(piece);
    return files::writeAll(tmp.fd(), piece, tmp.path());
  };
  const std::string asset = files::baseName(destination);
  ProgressLines progress(asset);
  req.onProgress = [&](uint64_t got, uint64_t total) { progress.update(got, total); };
  req.onWaiting = reportSilence("downloading " + asset);
  auto resp = httpc::New(300s)->Do(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    std::string text = str::trim(std::string_view(resp->body).substr(0, kErrorTextLimit));
    return fail(fmt::format("download {}: HTTP {} {}", address, resp->status, text));
  }
  progress.finish(received);

  std::string got = hash.hex();
  if (acceptedSHA256) {
    if (acceptedSHA256->empty()) {
      return fail(
          fmt::format("download {}: integrity check failed: no SHA-256 digest is known for it", address));
    }
    bool match = false;
    for (const auto& want : *acceptedSHA256) match = match || want == got;
    if (!match) {
      return fail(fmt::format("download {}: integrity check failed: SHA-256 {} is not the published digest",
                              address, got));
    }
  }
  (void)::fchmod(tmp.fd(), 0755);
  if (auto ok = tmp.close(); !ok) return fail(ok.error());
  if (auto ok = tmp.renameTo(destination); !ok) return fail(ok.error());
  return got;
}

}  // namespace detail

Result<std::string> EnsureClient(const std::string& dataDir, const std::string& customPath, bool noUpdate,
                                 const std::string& version) {
  // The user's own client is started, and recorded for a later recovery, by its path from "/":
  // a recovery run from another directory must find the same file.
  if (std::string custom = str::trim(customPath); !custom.empty()) {
    custom = files::absolute(custom);
    if (!files::exists(custom) || files::isDir(custom) || files::sizeOf(custom) <= 0) {
      return fail("freeturn binary not found: " + custom);
    }
    // The user's own file: its mode is theirs to set, and one they have not made executable is
    // refused rather than changed behind their back.
    if (::faccessat(AT_FDCWD, custom.c_str(), X_OK, AT_EACCESS) != 0) {
      return fail("freeturn binary is not executable: " + custom + " (chmod +x it)");
    }
    logf("[freeturn] using custom binary {} (updates disabled)", custom);
    return custom;
  }

  const std::string path = ClientPath(dataDir);
  const std::string asset = ClientAssetName();
  logf("[freeturn] platform={}/{} asset={}", platform::osName(), platform::archName(), asset);

  std::string want = version;
  // The latest release's metadata lists its assets' digests too: a download of it asks no more.
  std::optional<jsonx::Json> latest;
  if (want.empty() && !noUpdate) {
    auto release = releaseJSON(str::trim(settings::freeturnLatestAPI()));
    if (auto tag = release ? tagOf(*release) : Result<std::string>(fail(release.error())); tag) {
      logf("[freeturn] latest release: {}", *tag);
      want = *tag;
      latest = std::move(*release);
    } else {
      logf("[freeturn] latest release check failed: {}", tag.error().message());
    }
  }
  if (want.empty()) want = "latest";

  const std::string have = readStamp(path);
  const Cached cached = inspectCached(path, have, asset);
  if (cached.present && !cached.verified)
    logf("[freeturn] cached binary {} not used: {}", path, cached.problem);
  const bool usable = cached.verified;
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
  auto digest = detail::downloadFile(url, path, digestsFor(want, asset, latest ? &*latest : nullptr));
  if (!digest) {
    if (usable) {
      logf("[freeturn] download failed ({}); using cached {}", digest.error().message(), path);
      makeExecutable(path);
      return path;
    }
    if (cached.present) {
      return fail(wrap(fmt::format("cached binary {} not used ({}) and no fresh copy could be downloaded",
                                   path, cached.problem),
                       digest.error()));
    }
    return fail(digest.error());
  }
  if (auto ok = files::writeAtomic(recordedDigestPath(path), *digest + "\n", 0600); !ok) {
    logf("[freeturn] could not record the digest of {}: {} (the next run downloads it again)", path,
         ok.error().message());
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
