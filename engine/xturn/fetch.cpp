// The network half of the relay configuration: one GET per run, covered by the cache or by the
// built-in defaults whenever it fails.
#include "base/log.h"
#include "base/strings.h"
#include "httpc/httpc.h"
#include "xturn/urlquery.h"
#include "xturn/xturn.h"

namespace xturn {
namespace {

constexpr size_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::chrono::seconds kTimeout{30};

// The token is a credential: whatever text a lower layer produced, it must not reach a log line.
Error scrub(const Error& err, const std::string& token) {
  std::string t = str::trim(token);
  if (t.empty() || err.message().find(t) == std::string::npos) return err;
  std::string text = err.message();
  const std::string mask = "[token]";
  for (size_t pos = 0; (pos = text.find(t, pos)) != std::string::npos; pos += mask.size()) {
    text.replace(pos, t.size(), mask);
  }
  return Error(text);
}

// Cached copy when there is one (no error), else the defaults with the error.
FetchResult fallBack(const std::string& dataDir, const std::string& serviceName, Error err) {
  if (auto cached = LoadCached(dataDir, serviceName)) return {*cached, std::nullopt};
  return {Default(), std::move(err)};
}

FetchResult exchange(const std::string& url, const std::string& token, const std::string& serviceName,
                     const std::string& dataDir) {
  httpc::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("Accept", "application/json");
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.bodyLimit = kBodyLimit;
  request.onWaiting = [](std::chrono::seconds waited) {
    logf("[cli] fetching the relay settings: no answer for {} s", waited.count());
  };
  if (!token.empty()) {
    if (auto ok = httpc::requireSecureTransport(url, "the relay token"); !ok) {
      return fallBack(dataDir, serviceName, ok.error());
    }
  }

  auto response = httpc::New(kTimeout)->Do(request);
  if (!response) return fallBack(dataDir, serviceName, response.error());
  if (response->status < 200 || response->status > 299) {
    return fallBack(dataDir, serviceName, Error("xturn config HTTP " + std::to_string(response->status)));
  }
  // A body cut at the limit no longer parses, which counts as a decoding error.
  auto parsed = jsonx::parse(response->body);
  auto config = parsed ? fromJson(*parsed) : Result<Config>(std::unexpected(parsed.error()));
  if (!config) return fallBack(dataDir, serviceName, config.error());
  // Without a relay peer the answer is of no use, and cached it would spoil the next offline run.
  if (str::trim(config->Host).empty())
    return fallBack(dataDir, serviceName, Error("xturn config has no host"));

  if (!serviceName.empty() && config->ServiceName.empty()) config->ServiceName = serviceName;
  Sync(*config);
  (void)detail::saveCache(dataDir, serviceName, *config);
  return {*config, std::nullopt};
}

}  // namespace

FetchResult Fetch(const std::string& url, const std::string& token, const std::string& serviceName,
                  const std::string& dataDir) {
  FetchResult result;
  const std::string full = detail::configURL(url, serviceName);
  if (full.empty()) {
    result = {Default(), Error("empty R-ERUZ config URL")};
  } else if (auto parsed = detail::parseURL(full); !parsed) {
    // A URL that cannot be parsed cannot make a request; the cache does not stand in for a bad build.
    result = {Default(), parsed.error()};
  } else {
    result = exchange(full, token, serviceName, dataDir);
  }
  if (result.error) result.error = scrub(*result.error, token);
  return result;
}

}  // namespace xturn
