#pragma once
// Build settings: values compiled in from the CMake cache, each of which an environment variable
// of the same name overrides at run time (a variable that is set wins even when it is empty).
#include <chrono>
#include <string>

namespace settings {

std::string buildVersion();            // fixed by the release, not overridable
std::string defaultAPIBase();          // ZEPRA_DEFAULT_API_BASE
std::string xturnConfigURL();          // ZEPRA_XTURN_CONFIG_URL
std::string xturnToken();              // ZEPRA_XTURN_TOKEN: a credential, never log it
std::string defaultRelay();            // ZEPRA_DEFAULT_RELAY
std::string defaultVKCallLink();       // ZEPRA_DEFAULT_VK_CALL_LINK
std::string defaultObfKey();           // ZEPRA_DEFAULT_OBF_KEY
std::string freeturnLatestAPI();       // ZEPRA_FREETURN_LATEST_API
std::string freeturnDownloadBase();    // ZEPRA_FREETURN_DOWNLOAD_BASE
std::string freeturnLatestDownload();  // ZEPRA_FREETURN_LATEST_DOWNLOAD
std::string freeturnScriptsBase();     // ZEPRA_FREETURN_SCRIPTS_BASE
std::string freeturnSHA256();          // ZEPRA_FREETURN_SHA256

// The watch over a connection. Whole seconds, at least 1; an override that is no such number is
// ignored in favour of the built-in value.
std::chrono::seconds handshakeCheckInterval();  // ZEPRA_HANDSHAKE_CHECK_INTERVAL
std::chrono::seconds firstHandshakeLimit();     // ZEPRA_FIRST_HANDSHAKE_LIMIT
std::chrono::seconds handshakeMaxAge();         // ZEPRA_HANDSHAKE_MAX_AGE
// How long the service keeps a connection of a user outside its group that sends no request.
std::chrono::seconds serviceIdleTimeout();  // ZEPRA_SERVICE_IDLE_TIMEOUT
std::chrono::seconds signInTimeout();       // ZEPRA_SIGNIN_TIMEOUT

// Picking a path through the relay, read like the watch's settings.
std::chrono::seconds relayReadyLimit();   // ZEPRA_RELAY_READY_LIMIT, at most 90 s: one path's wait
std::chrono::seconds pathSilenceLimit();  // ZEPRA_PATH_SILENCE_LIMIT: sending, nothing received
std::chrono::seconds pathCoolDown();      // ZEPRA_PATH_COOL_DOWN: a failed path waits behind the others

}  // namespace settings

namespace platform {
// Names used in texts and asset names: "darwin"/"linux", "amd64"/"arm64".
const char* osName();
const char* archName();
}  // namespace platform
