#include "panel/panel.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"

namespace panel {
namespace {

using namespace std::chrono_literals;

// A body is read up to one byte past the cap, so that one which goes beyond it is refused rather
// than cut short: a cut configuration or key list would otherwise pass for a whole one.
constexpr size_t kMaxBody = 8 * 1024 * 1024;
constexpr std::string_view kBodyTooLarge = "response body larger than 8 MiB";
constexpr size_t kErrorBodyShown = 200;

std::string userAgent() {
  return fmt::format("Zepra-Tunlet-CLI/{} ({}; {})", settings::buildVersion(), platform::osName(),
                     platform::archName());
}

std::string normalizeBase(const std::string& base) {
  std::string out = str::trim(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

// A definite "no" to the token itself; every other failure says nothing about it.
bool rejectsToken(int status) {
  return status == 401 || status == 403;
}

// Logs, every few seconds of silence, what the engine is waiting for.
std::function<void(std::chrono::seconds)> reportSilence(std::string what) {
  return [what = std::move(what)](std::chrono::seconds waited) {
    logf("[cli] {}: no answer for {} s", what, waited.count());
  };
}

// The service's own message from an error body, or "" when the body is not such an object.
std::string serverError(const std::string& body) {
  auto parsed = jsonx::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  std::string message;
  if (!jsonx::getString(*parsed, "error", message)) return {};
  return message;
}

std::string statusError(int status, const std::string& body) {
  if (body.size() <= kErrorBodyShown) return fmt::format("HTTP {}: {}", status, body);
  return fmt::format("HTTP {}: {}…", status, body.substr(0, kErrorBodyShown));
}

// One path segment: unreserved characters and the sub-delimiters that a segment may carry stay,
// every other byte is percent-encoded, so a "/" in a key name cannot split the path.
std::string escapePathSegment(std::string_view s) {
  static const std::string_view kKept = "-_.~:@&=+$";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool isWireGuardTurn(const Key& key) {
  if (key.Frozen) return false;
  // Checked for each key of a list that may be long: the kind as panels spell it needs no copy.
  std::string_view kind = key.ServiceType;
  if (kind == "wg-turn" || kind == "wireguard-turn") return true;
  std::string folded = str::toLower(str::trimView(kind));
  return folded == "wireguard-turn" || folded == "wg-turn";
}

}  // namespace

jsonx::Json keyToJson(const Key& key) {
  jsonx::Json j = jsonx::Json::object();
  j["id"] = key.ID;
  j["name"] = key.Name;
  j["vpn_name"] = key.VPNName;
  j["service_name"] = key.ServiceName;
  j["service_type"] = key.ServiceType;
  j["frozen"] = key.Frozen;
  return j;
}

Result<Key> keyFromJson(const jsonx::Json& value) {
  Key key;
  if (value.is_null()) return key;
  if (auto ok = jsonx::expectObject(value, "Go value of type panel.Key"); !ok) return fail(ok.error());
  for (Status ok : {jsonx::getInt(value, "id", key.ID), jsonx::getString(value, "name", key.Name),
                    jsonx::getString(value, "vpn_name", key.VPNName),
                    jsonx::getString(value, "service_name", key.ServiceName),
                    jsonx::getString(value, "service_type", key.ServiceType),
                    jsonx::getBool(value, "frozen", key.Frozen)}) {
    if (!ok) return fail(ok.error());
  }
  return key;
}

Result<std::vector<Key>> keysFromJson(const jsonx::Json& value) {
  std::vector<Key> keys;
  if (value.is_null()) return keys;
  if (!value.is_array()) {
    return fail("json: cannot unmarshal " + std::string(value.type_name()) +
                " into Go value of type []panel.Key");
  }
  for (const auto& item : value) {
    auto key = keyFromJson(item);
    if (!key) return fail(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

Client::Client(const std::string& base) : Client(base, httpc::New(60s)) {}

Client::Client(const std::string& base, std::shared_ptr<httpc::Client> http)
    : base_(normalizeBase(base)), http_(std::move(http)) {}

void Client::RestoreToken(const std::string& token, const std::string& login) {
  token_ = str::trim(token);
  login_ = str::trim(login);
}

Result<std::string> Client::request(const std::string& method, const std::string& path,
                                    const jsonx::Json* body, bool authorize, const std::string& what,
                                    int* status) {
  httpc::Request req;
  req.method = method;
  req.url = base_ + path;
  req.onWaiting = reportSilence(what);
  if (deadline_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left <= 0ms) return fail(fmt::format("{} {}: no time left for {}", method, req.url, what));
    req.timeout = left;
  }
  // Sign-in is the one request without authorisation, and it carries the password instead.
  if (auto ok = httpc::requireSecureTransport(req.url, authorize ? "the access token" : "the password");
      !ok) {
    return fail(ok.error());
  }
  req.bodyLimit = kMaxBody + 1;
  if (body) req.body = jsonx::encodeCompact(*body);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", userAgent()},
                 {"X-Client-App", "cli"}};
  if (authorize && !token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);

  auto resp = http_->Do(req);
  if (!resp) {
    return fail(
        Error(fmt::format(
                  "{} {}: {}\nHint: check network/DNS (IPv6?), try: curl -4 -v {}{}   or pass -api <url>",
                  method, req.url, resp.error().message(), base_, path),
              resp.error())
            .orCause(conn::Cause::PanelUnreachable));
  }
  if (status) *status = resp->status;
  if (resp->body.size() > kMaxBody) return fail(fmt::format("{} {}: {}", method, req.url, kBodyTooLarge));
  if (isSuccess(resp->status)) return std::move(resp->body);
  if (std::string message = serverError(resp->body); !message.empty()) return fail(message);
  return fail(statusError(resp->status, resp->body));
}

Result<bool> Client::CheckAuth() {
  if (token_.empty()) return false;
  int status = 0;
  auto resp = request("GET", "/api/client/auth/check", nullptr, true, "signing in", &status);
  if (resp) return true;
  if (rejectsToken(status)) return false;
  return fail(resp.error());
}

bool Client::AuthOK() {
  auto accepted = CheckAuth();
  return accepted && *accepted;
}

Status Client::Login(const std::string& login, const std::string& password) {
  jsonx::Json body = jsonx::Json::object();
  body["login"] = login;
  body["password"] = password;
  int status = 0;
  auto resp = request("POST", "/api/client/login", &body, false, "signing in", &status);
  // The panel's answer to a login it rejects, in whatever words it gives.
  if (!resp && (status == 401 || status == 403))
    return fail(resp.error().withCause(conn::Cause::WrongCredentials));
  if (!resp) return fail(resp.error());
  // The answer's user carries the key list too, which the engine fetches on its own: it is checked
  // as it is read, in the same pass as the token, but never built.
  auto result = readLoginAnswer(*resp);
  if (!result) return fail(result.error());
  token_ = result->token;
  login_ = result->login.empty() ? login : result->login;
  if (token_.empty()) return fail("login succeeded but token is empty");
  return {};
}

Result<std::vector<Key>> Client::ListWireGuardTurnKeys() {
  auto resp = request("GET", "/api/client/keys", nullptr, true, "fetching the key list");
  if (!resp) return fail(resp.error());
  return decodeKeys(*resp, {}, isWireGuardTurn);
}

Result<std::string> Client::DownloadKey(const std::string& name) {
  std::string trimmed = str::trim(name);
  if (trimmed.empty()) return fail("empty key name");
  httpc::Request req;
  req.url = base_ + "/api/client/keys/" + escapePathSegment(trimmed) + "/download";
  if (auto ok = httpc::requireSecureTransport(req.url, "the access token"); !ok) return fail(ok.error());
  req.bodyLimit = kMaxBody + 1;
  req.headers = {{"User-Agent", userAgent()}, {"X-Client-App", "cli"}, {"Authorization", "Bearer " + token_}};
  req.onWaiting = reportSilence("fetching the key configuration");
  auto resp = http_->Do(req);
  if (!resp) return fail(resp.error().orCause(conn::Cause::PanelUnreachable));
  if (resp->body.size() > kMaxBody) return fail(fmt::format("download: {}", kBodyTooLarge));
  if (isSuccess(resp->status)) return std::move(resp->body);
  if (std::string message = serverError(resp->body); !message.empty()) return fail(message);
  return fail(fmt::format("download HTTP {}", resp->status));
}

}  // namespace panel
