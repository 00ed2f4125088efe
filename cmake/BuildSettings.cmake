# Values the operator supplies with the build. They land in a generated header; every one of them
# can still be overridden at run time by an environment variable of the same name.
set(ZEPRA_BUILD_VERSION "${PROJECT_VERSION}" CACHE STRING "engine version text")
set(ZEPRA_DEFAULT_API_BASE "https://panel.zepra.invalid" CACHE STRING "default panel API base URL")
set(ZEPRA_XTURN_CONFIG_URL "${ZEPRA_DEFAULT_API_BASE}/api/r-eruz/config" CACHE STRING "R-ERUZ configuration URL")
set(ZEPRA_XTURN_TOKEN "" CACHE STRING "bearer token for the R-ERUZ configuration (a credential)")
set(ZEPRA_DEFAULT_RELAY "192.0.2.1:56000" CACHE STRING "default relay peer address")
set(ZEPRA_DEFAULT_VK_CALL_LINK "https://vk.invalid/call/join/zepra-default-call-link-0000000000000000" CACHE STRING "default VK call link")
set(ZEPRA_DEFAULT_OBF_KEY "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING "default obfuscation key")
set(ZEPRA_FREETURN_LATEST_API "https://api.github.invalid/repos/free-turn/free-turn/releases/latest" CACHE STRING "latest-release API endpoint")
set(ZEPRA_FREETURN_DOWNLOAD_BASE "https://github.invalid/free-turn/free-turn/releases/download" CACHE STRING "release download base")
set(ZEPRA_FREETURN_LATEST_DOWNLOAD "https://github.invalid/free-turn/free-turn/releases/latest/download/" CACHE STRING "latest-release download address")
set(ZEPRA_FREETURN_SCRIPTS_BASE "https://raw.github.invalid/free-turn/free-turn/master/scripts" CACHE STRING "scripts base")
set(ZEPRA_FREETURN_SHA256 "" CACHE STRING "accepted client digests: asset=hex or tag/asset=hex, separated by commas or blanks")
# How the engine watches a connection, in whole seconds (tests shorten them through the environment).
set(ZEPRA_HANDSHAKE_CHECK_INTERVAL "10" CACHE STRING "seconds between two readings of the tunnel's latest handshake")
set(ZEPRA_FIRST_HANDSHAKE_LIMIT "15" CACHE STRING "seconds a (re)started relay gets to carry a handshake")
set(ZEPRA_HANDSHAKE_MAX_AGE "150" CACHE STRING "seconds after which the latest handshake means a dead path")
# How long the service keeps a connection of a user outside its group that sends no request.
set(ZEPRA_SERVICE_IDLE_TIMEOUT "30" CACHE STRING "seconds an unprivileged service client may stay silent")
# How the engine picks a path through the relay, in whole seconds.
set(ZEPRA_RELAY_READY_LIMIT "20" CACHE STRING "seconds a relay client gets to be ready on one path before the next is tried (at most 90)")
set(ZEPRA_PATH_SILENCE_LIMIT "10" CACHE STRING "seconds of sending with nothing received after which the path is dead")
set(ZEPRA_PATH_COOL_DOWN "300" CACHE STRING "seconds a failed path waits behind the others")
# How long signing in (the saved session's check and the login together) may wait for the panel.
set(ZEPRA_SIGNIN_TIMEOUT "30" CACHE STRING "seconds a sign-in waits for the panel in total")

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
