#pragma once
// Whether a network interface of a given name exists right now. WireGuard tunnels are ordinary
// interfaces on both platforms (a utun on macOS, a tun or wireguard device on Linux), so this tells
// a tunnel that has gone away from one whose tools merely failed.
#include <string>

namespace netif {

// True when the system knows an interface of exactly this name. Names that cannot be interface
// names (empty, too long, holding a "/") are never found.
bool exists(const std::string& name);

// The first IPv4 address of the interface, dotted; empty when it has none (or does not exist).
std::string ipv4Address(const std::string& name);

}  // namespace netif
