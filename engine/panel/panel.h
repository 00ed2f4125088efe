#pragma once
// The engine's client for the operator's panel API: sign in, check a token, list keys, download one
// key's WireGuard configuration.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpc/httpc.h"

namespace panel {

// One key of the account, as the panel sends it and the key cache stores it.
struct Key {
  int64_t ID = 0;
  std::string Name;
  std::string VPNName;
  std::string ServiceName;
  std::string ServiceType;
  bool Frozen = false;

  bool operator==(const Key&) const = default;
};

// Every member is written, in the order id, name, vpn_name, service_name, service_type, frozen.
jsonx::Json keyToJson(const Key& key);
// Strict decoding: a member of the wrong type fails; missing or null members stay empty.
Result<Key> keyFromJson(const jsonx::Json& value);
Result<std::vector<Key>> keysFromJson(const jsonx::Json& value);  // a JSON array (null: empty list)

// Far above any account's list, far below what would exhaust the engine's memory.
inline constexpr size_t kMaxKeys = 100'000;

// The key list in `text`, decoded as the text is read, with the checks and errors of keysFromJson
// but without the document in memory: the list is the whole document, or the value reached by the
// member names of `path` (each matched as jsonx::member matches; absent or null: an empty list).
// Members a key does not hold are skipped unbuilt, and only the keys `keep` accepts are kept (all
// when empty). The bounds of jsonx::parse hold, and a list of more than kMaxKeys entries is refused.
Result<std::vector<Key>> decodeKeys(std::string_view text, const std::vector<std::string_view>& path = {},
                                    const std::function<bool(const Key&)>& keep = {});
// What sign-in takes from the panel's answer, read in one pass: the token, the user's login name,
// and the key list the answer carries, checked as decodeKeys checks it but never made (the engine
// lists the keys by themselves). The errors, and their order, are those of parsing the answer as
// a document (jsonx::parse), reading the two names from it as strict members of a LoginResult
// {token, user {login}}, and then decoding user.keys.
struct LoginAnswer {
  std::string token;
  std::string login;
};
Result<LoginAnswer> readLoginAnswer(std::string_view text);

class Client {
 public:
  explicit Client(const std::string& base);  // New
  // The same over a given HTTP client (tests use short time-outs).
  Client(const std::string& base, std::shared_ptr<httpc::Client> http);

  void RestoreToken(const std::string& token, const std::string& login);
  const std::string& Token() const { return token_; }
  const std::string& LoginName() const { return login_; }
  const std::string& Base() const { return base_; }
  // Every request from now on ends by `deadline` (none: by the HTTP client's own time-out); one
  // asked for after it fails at once, without going out.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  // Whether the panel accepts the token: true, false when it rejects it (401 or 403), or an error
  // when no verdict came (the network, a time-out, a 5xx or another unexpected answer).
  Result<bool> CheckAuth();
  bool AuthOK();  // CheckAuth, with no verdict counted as not accepted
  Status Login(const std::string& login, const std::string& password);
  Result<std::vector<Key>> ListWireGuardTurnKeys();
  Result<std::string> DownloadKey(const std::string& name);

 private:
  // `what` names the request in the lines logged while it waits for an answer; `status` receives
  // the answer's status when one arrived.
  Result<std::string> request(const std::string& method, const std::string& path, const jsonx::Json* body,
                              bool authorize, const std::string& what, int* status = nullptr);

  std::string base_;
  std::string token_;
  std::shared_ptr<httpc::Client> http_;
  std::string login_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace panel
