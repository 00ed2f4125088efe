#pragma once
// The proxy rule of the HTTP client. curl's own reading of the proxy variables differs from the
// rule the engine documents (it honours ALL_PROXY, for one), so the choice is made here and handed
// to curl explicitly.
#include <string>
#include <string_view>

namespace httpc {

// The proxy for one request URL ("" for a direct connection). The environment is read once per
// process; the first call also logs one note for each proxy variable that is set.
std::string proxyFor(const std::string& url);

// A proxy value as it may be logged: the password in the URL's user information is masked, or the
// whole user information when it has no password.
std::string maskProxyURL(std::string_view value);

// Whether `host` (no brackets) is a loopback address (127.0.0.0/8, ::1) or "localhost" in any
// letter case. Such hosts are never proxied, and plain http to them stays on this machine.
bool isLoopbackHost(std::string_view host);

// Whether `host` (no brackets) on `port` is exempt from proxying under the NO_PROXY list `noProxy`.
bool bypassProxy(std::string_view host, int port, std::string_view noProxy);

void resetProxyState();  // tests only: forget the environment read and the note

}  // namespace httpc
