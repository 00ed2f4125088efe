#pragma once
// The engine's one HTTP client constructor. Every exchange goes through a client made by New: IPv4
// first with one fallback to any address family, HTTP/1.1 only, TLS 1.2 or later with trust roots
// from a PEM file when one is present, proxies chosen from the environment by our own rule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Read at most this many bytes of the response body; the rest is not read (0: no limit).
  size_t bodyLimit = 0;
  // When set, the body of a 2xx response is handed to this function piece by piece as it arrives
  // instead of being kept in Response::body, so a download never sits in memory whole (bodyLimit
  // then applies to the bodies of other statuses only). An error it returns ends the transfer and
  // is the error of Do.
  std::function<Status(std::string_view)> bodySink;
  // Called every kWaitReportInterval while no answer has arrived (not even a status line), with the
  // time waited so far: 5 s, 10 s, … A long silence is then visible to the user as it happens.
  std::function<void(std::chrono::seconds waited)> onWaiting;
  // Called as the body of a 2xx response arrives, at least about once a second while it does,
  // with the bytes received so far and the announced total (0: not announced). Before compression
  // is undone, as on the wire.
  std::function<void(uint64_t received, uint64_t total)> onProgress;
  // A shorter overall time-out for this request than the client's own (zero: the client's).
  std::chrono::milliseconds timeout{0};
};

inline constexpr std::chrono::seconds kWaitReportInterval{5};

struct Response {
  int status = 0;
  Headers headers;   // as received, names in the server's letter case
  std::string body;  // up to the request's bodyLimit; empty for a 2xx body given to bodySink
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and reads the response. An error means no usable response arrived
  // (name resolution, connection, TLS, time-out, a request cut short by a shutdown, a redirect to
  // plain http). Redirects are followed only to https URLs, so a password or a token sent over
  // https is never re-sent in the clear.
  virtual Result<Response> Do(const Request& request) = 0;
  virtual std::chrono::milliseconds timeout() const = 0;
};

// A ready client whose overall time-out (connection to the last body byte) is `timeout`; zero or
// less means 45 s. Never fails.
std::shared_ptr<Client> New(std::chrono::milliseconds timeout);

// Closes the connections that finished exchanges left open for reuse by any client of the process
// (a kept-alive connection is otherwise reused for 90 s). The engine calls it once its exchanges
// with the panel are over, so nothing stays open, or resident, while it is connected.
void closeIdleConnections();

// Whether a request carrying `secret` (what it is, in words: "the password") may go to `url`: over
// https, or over plain http only to a loopback host (127.0.0.0/8, ::1, "localhost": a server on
// this machine). Callers check before sending, so a refused secret never leaves the process; the
// redirect rule of Do keeps it off plain http after the first hop.
Status requireSecureTransport(const std::string& url, std::string_view secret);

}  // namespace httpc
