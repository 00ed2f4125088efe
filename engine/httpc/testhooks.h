#pragma once
// Hooks for the HTTP client's own tests only. The trust roots and the proxy note are process-wide
// run-once values; a test that wants to see them computed again, or computed from certificate files
// of its own, resets them here. The engine never calls these.
#include <string>
#include <vector>

namespace httpc::testhooks {

// The certificate files tried before the system pool, in order (normally "/etc/ssl/cert.pem" and
// "/private/etc/ssl/cert.pem"). Takes effect at the next computation of the trust roots.
void setRootFiles(std::vector<std::string> paths);
// Name-to-address entries in curl's "host:port:addr[,addr]" form, for clients made afterwards, so a
// test can give a name both an IPv4 and an IPv6 loopback address without editing /etc/hosts.
void setResolveOverrides(std::vector<std::string> entries);
// Forgets the trust roots, the proxy note and the proxy environment read so far, and restores the
// normal certificate files and name resolution.
void resetProcessState();

}  // namespace httpc::testhooks
