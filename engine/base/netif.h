#pragma once
// What the system says about its network interfaces right now: whether one exists (WireGuard
// tunnels are ordinary interfaces on both platforms, a utun on macOS, a tun or wireguard device on
// Linux, so this tells a tunnel that has gone away from one whose tools merely failed), an
// interface's IPv4 address, and the IPv4 networks of the interfaces that are up.
#include <cstdint>
#include <string>
#include <vector>

namespace netif {

// True when the system knows an interface of exactly this name. Names that cannot be interface
// names (empty, too long, holding a "/") are never found.
bool exists(const std::string& name);

// The first IPv4 address of the interface, dotted; empty when it has none (or does not exist).
std::string ipv4Address(const std::string& name);

// One IPv4 network an interface is on: its address and prefix length ("eth0", 192.168.1.5, 24).
struct Network4 {
  std::string interface;
  uint32_t address = 0;  // host order
  int prefix = 0;

  std::string subnet() const;  // "192.168.1.0/24"
  bool contains(uint32_t other) const;
};

// The IPv4 networks of every interface that is up, in the system's order.
std::vector<Network4> ipv4Networks();

}  // namespace netif
