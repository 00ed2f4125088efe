#pragma once
// Provisioning of the free-turn relay client: the engine does not carry it but downloads the
// release asset for its platform into the data directory, records which release it is, and
// replaces it when another release is wanted. A download is streamed to disk and hashed on the way
// (and cut off past a size no client reaches); it is only made executable after its SHA-256 digest
// matched one that the release metadata or the build publishes for it, and that digest is recorded
// beside it ("<client>.sha256"). A cached client is used only while it still has that digest;
// otherwise it is downloaded again.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace freeturn {

// FREETURN_CLIENT_ASSET trimmed, or "client-<os>-<arch>" of this build.
std::string ClientAssetName();
// <dataDir>/bin/<asset name>
std::string ClientPath(const std::string& dataDir);

struct VerifiedClient {
  std::string path;
  std::string digest;  // its SHA-256, in lower-case hex, as read for the check
};
// The cached client while it is still the file whose digest was checked at its download, found
// without asking the network and without a line in the log; nothing otherwise.
std::optional<VerifiedClient> VerifiedCachedClient(const std::string& dataDir);
// The SHA-256 of the file at `path`, in lower-case hex.
Result<std::string> FileSHA256(const std::string& path);

// The path of a usable client: the custom one (which must be executable; its mode is left alone),
// the cached one when it still matches its recorded digest, or a fresh download.
Result<std::string> EnsureClient(const std::string& dataDir, const std::string& customPath, bool noUpdate,
                                 const std::string& version);
// Downloads the project's routes script into <dataDir>/scripts; a cached copy stands in offline.
Result<std::string> EnsureRoutesScript(const std::string& dataDir);

// The tag of the project's latest release.
Result<std::string> LatestReleaseTag();

namespace detail {
// The address with "v=<value>" added to its query, so that no cache in between answers.
std::string cacheBust(const std::string& address, const std::string& value);
// Streams to a fresh <destination>.tmp and renames it over the destination; returns the SHA-256 of
// what it stored, in lower-case hex. With `acceptedSHA256` set the download must match one of
// those digests (an empty list refuses it) and only then becomes executable. A body over 64 MiB is
// an error. On any error the temporary file is gone and the destination untouched.
Result<std::string> downloadFile(const std::string& address, const std::string& destination,
                                 const std::optional<std::vector<std::string>>& acceptedSHA256);
// Digests that a download of `asset` for `release` ("latest" or a tag) may have: the entries of
// ZEPRA_FREETURN_SHA256 for it when there are any, else the digest the release metadata lists.
std::vector<std::string> expectedDigests(const std::string& release, const std::string& asset);
std::string clientURL(const std::string& tag, const std::string& asset);
std::string routesURL();
}  // namespace detail

}  // namespace freeturn
