#include "httpc/httpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/cancel.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpc/proxy.h"
#include "httpc/roots.h"
#include "httpc/testhooks.h"

namespace httpc {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultTimeout = 45s;
constexpr long kConnectTimeoutMs = 15000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr size_t kMaxIdleHandles = 8;
constexpr long kMaxRedirects = 10;

const std::vector<std::string> kRootFiles = {"/etc/ssl/cert.pem", "/private/etc/ssl/cert.pem"};

// ---- trust roots -----------------------------------------------------------------------------

struct Roots {
  std::mutex mu;
  bool computed = false;
  X509_STORE* store = nullptr;  // owned; nullptr: verification uses the library's own defaults
  std::vector<std::string> files = kRootFiles;
};

Roots& processRoots() {
  static Roots* r = new Roots;  // never destroyed: clients may outlive static destruction order
  return *r;
}

// The process-wide roots, computed on the first call; later callers wait for that computation and
// share its result. The caller gets its own reference. The line is logged after the lock is let go.
X509_STORE* fileBackedRoots() {
  Roots& r = processRoots();
  std::string line;
  X509_STORE* store = nullptr;
  {
    std::lock_guard lock(r.mu);
    if (!r.computed) {
      r.computed = true;
      for (const auto& path : r.files) {
        if ((r.store = roots::lazyStoreFromFile(path))) {
          line = fmt::format("[cli] TLS roots from {}", path);
          break;
        }
      }
      if (!r.store && (r.store = roots::lazySystemStore())) {
        line = "[cli] TLS roots: system cert pool (prefer file-backed if sudo login hangs)";
      }
    }
    if (r.store) X509_STORE_up_ref(r.store);
    store = r.store;
  }
  if (!line.empty()) logLine(line);
  return store;
}

CURLcode installRoots(CURL*, void* sslctx, void* userdata) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(userdata));
  return CURLE_OK;
}

// Test-only name overrides (see testhooks.h); empty in the engine.
struct ResolveOverrides {
  std::mutex mu;
  std::vector<std::string> entries;
};

ResolveOverrides& resolveOverrides() {
  static ResolveOverrides* r = new ResolveOverrides;
  return *r;
}

curl_slist* resolveList() {
  ResolveOverrides& r = resolveOverrides();
  std::lock_guard lock(r.mu);
  curl_slist* list = nullptr;
  for (const auto& e : r.entries) list = curl_slist_append(list, e.c_str());
  return list;
}

// ---- where a request may go -------------------------------------------------------------------

struct Target {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 address
};

// The scheme and host of `url` as curl will read them (https when the URL names no scheme), or
// nullopt when curl cannot read it either.
std::optional<Target> targetOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Target> target;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string h = host;
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      target = Target{str::toLower(scheme), std::move(h)};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return target;
}

// The host of a refused redirect to plain http, or nullopt when the transfer failed otherwise.
std::optional<std::string> refusedPlainRedirect(CURL* h, CURLcode code) {
  long redirects = 0;
  char* url = nullptr;
  if (code != CURLE_UNSUPPORTED_PROTOCOL ||
      curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects == 0 ||
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) {
    return std::nullopt;
  }
  auto target = targetOf(url);
  if (!target || target->scheme != "http") return std::nullopt;
  return target->host;
}

// ---- one transfer ----------------------------------------------------------------------------

struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool limitReached = false;
  CURL* handle = nullptr;
  std::optional<Error> sinkError;
  // Kept across the second attempt: the wait the user sees is the request's, not one attempt's.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::seconds waitReported{0};
};

bool successStatus(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  if (t->request->bodySink && successStatus(t->handle)) {
    if (auto ok = t->request->bodySink(std::string_view(data, n)); !ok) {
      t->sinkError = ok.error();
      return 0;
    }
    return n;
  }
  size_t limit = t->request->bodyLimit;
  if (t->response.body.empty()) {
    // A large answer grown by doubling would hold its old and new copies at once, half as much
    // again as the answer; the announced length (within the cap) is taken in one allocation.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      size_t want = static_cast<size_t>(announced);
      t->response.body.reserve(limit > 0 ? std::min(want, limit) : want);
    }
  }
  if (limit > 0 && t->response.body.size() + n > limit) {
    // Keep what fits and stop reading: returning a short count ends the transfer.
    t->response.body.append(data, limit - t->response.body.size());
    t->limitReached = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  std::string_view line(data, n);
  if (str::startsWith(line, "HTTP/")) {
    t->response.headers.clear();  // a new response (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), str::trim(line.substr(colon + 1)));
  }
  return n;
}

// curl calls this about once a second while it waits, and more often while data flows.
int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  if (cancel::requested()) return 1;
  auto* t = static_cast<Transfer*>(userdata);
  const Request& r = *t->request;
  // The server's own status line, not a proxy's answer to CONNECT, counts as an answer.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool answered = status != 0;
  if (r.onWaiting && !answered) {
    auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t->started);
    auto due = waited / kWaitReportInterval * kWaitReportInterval;
    if (due > t->waitReported) {
      t->waitReported = due;
      r.onWaiting(due);
    }
  }
  if (r.onProgress && dlnow > 0 && status >= 200 && status <= 299) {
    r.onProgress(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0)));
  }
  return 0;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (str::equalFold(k, name)) return true;
  }
  return false;
}

curl_slist* buildHeaders(const Request& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // curl adds these on its own; the engine's peers expect neither.
  if (!hasHeader(request.headers, "Accept")) list = curl_slist_append(list, "Accept:");
  if (!hasHeader(request.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  if (request.body && !hasHeader(request.headers, "Content-Type"))
    list = curl_slist_append(list, "Content-Type:");
  return list;
}

void setMethodAndBody(CURL* h, const Request& request) {
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

struct Attempt {
  CURLcode code = CURLE_OK;
  bool connected = false;  // a TCP connection (to the server or the proxy) was made
  std::string error;
};

// ---- idle handles ----------------------------------------------------------------------------

// Handles between exchanges, each with the live connection of its last one, shared by every client
// of the process: the relay settings and the downloads, each fetched by a client of its own, reuse
// the connection the sign-in left open to the same server instead of making a new TCP connection
// and TLS handshake. A handle is in the pool or in one exchange, never both, so no two threads
// ever use one at once.
struct IdlePool {
  std::mutex mu;
  std::vector<CURL*> handles;
};

IdlePool& idlePool() {
  static IdlePool* pool = new IdlePool;  // never destroyed, as the roots
  return *pool;
}

// ---- the client ------------------------------------------------------------------------------

class CurlClient final : public Client {
 public:
  CurlClient(std::chrono::milliseconds timeout, X509_STORE* store)
      : timeout_(timeout), store_(store), resolve_(resolveList()) {}

  ~CurlClient() override {
    if (store_) X509_STORE_free(store_);
    curl_slist_free_all(resolve_);
  }

  std::chrono::milliseconds timeout() const override { return timeout_; }

  Result<Response> Do(const Request& request) override {
    if (cancel::requested()) return fail(cancel::error("request cancelled: shutting down"));
    std::string proxy = proxyFor(request.url);
    const auto limit = request.timeout > 0ms ? std::min(request.timeout, timeout_) : timeout_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    Transfer t;
    t.request = &request;
    // IPv4 first: hosts that publish an IPv6 address they cannot serve must not stall sign-in.
    Attempt a = perform(request, proxy, CURL_IPRESOLVE_V4, limit, t);
    if (a.code != CURLE_OK && !a.connected && retryable(a.code) && !cancel::requested()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left > 0ms) {
        Transfer retry;
        retry.request = &request;
        retry.started = t.started;
        retry.waitReported = t.waitReported;
        t = std::move(retry);
        a = perform(request, proxy, CURL_IPRESOLVE_WHATEVER, left, t);
      }
    }
    if (t.sinkError) return fail(*t.sinkError);
    if (a.code == CURLE_OK || (a.code == CURLE_WRITE_ERROR && t.limitReached)) return std::move(t.response);
    if (a.code == CURLE_ABORTED_BY_CALLBACK && cancel::requested()) return fail(cancel::error(a.error));
    return fail(a.error);
  }

 private:
  static bool retryable(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT;
  }

  Attempt perform(const Request& request, const std::string& proxy, long ipResolve,
                  std::chrono::milliseconds timeout, Transfer& t) {
    CURL* h = acquire();
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = buildHeaders(request);
    configure(h, request, proxy, ipResolve, timeout, errbuf, headers, t);
    Attempt a;
    a.code = curl_easy_perform(h);
    if (a.code == CURLE_OK || (a.code == CURLE_WRITE_ERROR && t.limitReached)) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
    } else {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
      a.connected = connectTime > 0;
      if (a.code == CURLE_ABORTED_BY_CALLBACK && cancel::requested()) {
        a.error = "request cancelled: shutting down";
      } else if (auto host = refusedPlainRedirect(h, a.code)) {
        a.error = fmt::format(
            "refusing to follow a redirect to plain http ({}): only https redirects are followed", *host);
      } else {
        a.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(a.code));
      }
    }
    curl_slist_free_all(headers);
    release(h);
    return a;
  }

  void configure(CURL* h, const Request& request, const std::string& proxy, long ipResolve,
                 std::chrono::milliseconds timeout, char* errbuf, curl_slist* headers, Transfer& t) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect to plain http would re-send the password or the token in the clear (a 307 or 308
    // even re-sends the body), so redirects lead to https only.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "https");  // a URL without a scheme is not plain http
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    setMethodAndBody(h, request);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    curl_easy_setopt(h, CURLOPT_IPRESOLVE, ipResolve);
    if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);

    // HTTP/1.1 only: curl then offers just "http/1.1" in ALPN.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (store_) {
      // Our own pool replaces whatever bundle curl was built to load.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installRoots);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store_);
    }

    if (!hasHeader(request.headers, "Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);  // no Authorization to another host

    // The proxy is ours to choose; curl must not consult the environment on its own.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }

  // The most recently used idle handle: with exchanges one after another, the one whose
  // connection goes to the server just spoken to.
  static CURL* acquire() {
    {
      IdlePool& pool = idlePool();
      std::lock_guard lock(pool.mu);
      if (!pool.handles.empty()) {
        CURL* h = pool.handles.back();
        pool.handles.pop_back();
        curl_easy_reset(h);  // keeps the handle's live connection for reuse
        return h;
      }
    }
    return curl_easy_init();
  }

  static void release(CURL* h) {
    IdlePool& pool = idlePool();
    std::lock_guard lock(pool.mu);
    if (pool.handles.size() < kMaxIdleHandles) {
      pool.handles.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  std::chrono::milliseconds timeout_;
  X509_STORE* store_;
  curl_slist* resolve_;
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Status requireSecureTransport(const std::string& url, std::string_view secret) {
  auto target = targetOf(url);
  // A URL that curl cannot read either fails before anything is sent.
  if (!target || target->scheme != "http" || isLoopbackHost(target->host)) return {};
  return fail(fmt::format("refusing to send {} over plain http to {}: use https", secret, target->host));
}

void closeIdleConnections() {
  std::vector<CURL*> handles;
  {
    IdlePool& pool = idlePool();
    std::lock_guard lock(pool.mu);
    handles.swap(pool.handles);
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
}

std::shared_ptr<Client> New(std::chrono::milliseconds timeout) {
  globalInit();
  if (timeout <= 0ms) timeout = kDefaultTimeout;
  return std::make_shared<CurlClient>(timeout, fileBackedRoots());
}

namespace testhooks {

void setRootFiles(std::vector<std::string> paths) {
  Roots& r = processRoots();
  std::lock_guard lock(r.mu);
  r.files = std::move(paths);
}

void setResolveOverrides(std::vector<std::string> entries) {
  ResolveOverrides& r = resolveOverrides();
  std::lock_guard lock(r.mu);
  r.entries = std::move(entries);
}

void resetProcessState() {
  // A connection verified against the roots forgotten here must not serve the next test.
  closeIdleConnections();
  setResolveOverrides({});
  {
    Roots& r = processRoots();
    std::lock_guard lock(r.mu);
    if (r.store) X509_STORE_free(r.store);
    r.store = nullptr;
    r.computed = false;
    r.files = kRootFiles;
  }
  resetProxyState();
}

}  // namespace testhooks
}  // namespace httpc
