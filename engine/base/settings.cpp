/*
 * Answers settings queries by looking first in the process environment and then at a constant
 * compiled into the build. Overridable text settings come out of value() unchecked, while
 * durations go on through seconds(), which checks the text and falls back when it is unusable.
 * Nothing is cached, so each such call reads the environment anew. The platform functions at the
 * end depend only on the target the code is compiled for.
 */
#include "base/settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "build_settings.h"

namespace settings {
namespace {

// The text is copied into a std::string at once, so the result does not depend on later changes to
// the environment.
std::string value(const char* name, const char* builtIn) {
  if (const char* env = std::getenv(name)) return env;
  return builtIn;
}

std::optional<std::chrono::seconds> wholeSeconds(const std::string& text) {
  // The ceiling is one day: "86400" is accepted, while "86401", "0", "90s" and an empty text all
  // give nullopt.
  constexpr uint64_t kMax = 24 * 3600;
  auto n = str::parseUnsigned(text, kMax);
  if (!n || *n < 1) return std::nullopt;
  return std::chrono::seconds(*n);
}

std::chrono::seconds seconds(const char* name, const char* builtIn) {
  // An override of "abc" fails the check, and the built-in text is then parsed by the same rules.
  // The last resort of one second covers a built-in text that fails them too, so callers never get
  // zero or a negative interval.
  if (auto s = wholeSeconds(value(name, builtIn))) return *s;
  return wholeSeconds(builtIn).value_or(std::chrono::seconds(1));
}

}  // namespace

// The version is part of the release, not of the installation: no override.
std::string buildVersion() {
  return build_defaults::kVersion;
}
std::string defaultAPIBase() {
  return value("ZEPRA_DEFAULT_API_BASE", build_defaults::kDefaultAPIBase);
}
std::string xturnConfigURL() {
  return value("ZEPRA_XTURN_CONFIG_URL", build_defaults::kXturnConfigURL);
}
std::string xturnToken() {
  return value("ZEPRA_XTURN_TOKEN", build_defaults::kXturnToken);
}
std::string defaultRelay() {
  return value("ZEPRA_DEFAULT_RELAY", build_defaults::kDefaultRelay);
}
std::string defaultVKCallLink() {
  return value("ZEPRA_DEFAULT_VK_CALL_LINK", build_defaults::kDefaultVKCallLink);
}
std::string defaultObfKey() {
  return value("ZEPRA_DEFAULT_OBF_KEY", build_defaults::kDefaultObfKey);
}
std::string freeturnLatestAPI() {
  return value("ZEPRA_FREETURN_LATEST_API", build_defaults::kFreeturnLatestAPI);
}
std::string freeturnDownloadBase() {
  return value("ZEPRA_FREETURN_DOWNLOAD_BASE", build_defaults::kFreeturnDownloadBase);
}
std::string freeturnLatestDownload() {
  return value("ZEPRA_FREETURN_LATEST_DOWNLOAD", build_defaults::kFreeturnLatestDownload);
}
std::string freeturnScriptsBase() {
  return value("ZEPRA_FREETURN_SCRIPTS_BASE", build_defaults::kFreeturnScriptsBase);
}
std::string freeturnSHA256() {
  return value("ZEPRA_FREETURN_SHA256", build_defaults::kFreeturnSHA256);
}

std::chrono::seconds handshakeCheckInterval() {
  return seconds("ZEPRA_HANDSHAKE_CHECK_INTERVAL", build_defaults::kHandshakeCheckInterval);
}
std::chrono::seconds firstHandshakeLimit() {
  return seconds("ZEPRA_FIRST_HANDSHAKE_LIMIT", build_defaults::kFirstHandshakeLimit);
}
std::chrono::seconds handshakeMaxAge() {
  return seconds("ZEPRA_HANDSHAKE_MAX_AGE", build_defaults::kHandshakeMaxAge);
}
std::chrono::seconds serviceIdleTimeout() {
  return seconds("ZEPRA_SERVICE_IDLE_TIMEOUT", build_defaults::kServiceIdleTimeout);
}
std::chrono::seconds signInTimeout() {
  return seconds("ZEPRA_SIGNIN_TIMEOUT", build_defaults::kSignInTimeout);
}

// The cap holds for the override and the built-in value alike: "30" gives 30 s, while "600" passes
// the one-day check but comes out as 90 s.
std::chrono::seconds relayReadyLimit() {
  // The wait for one path never grows past what a single client was ever given.
  return std::min(seconds("ZEPRA_RELAY_READY_LIMIT", build_defaults::kRelayReadyLimit),
                  std::chrono::seconds(90));
}
std::chrono::seconds pathSilenceLimit() {
  return seconds("ZEPRA_PATH_SILENCE_LIMIT", build_defaults::kPathSilenceLimit);
}
std::chrono::seconds pathCoolDown() {
  return seconds("ZEPRA_PATH_COOL_DOWN", build_defaults::kPathCoolDown);
}

}  // namespace settings

namespace platform {

const char* osName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Either macro marks 64-bit ARM; any other target reports amd64.
const char* archName() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace platform
