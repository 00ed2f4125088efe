#pragma once
// IP address literals with the parsing rules of Go's net/netip, which the rest of the system and
// its peers were written against: IPv4 only as four decimal parts without leading zeros, IPv6 in
// any RFC 4291 form with an optional "%zone", and canonical text as RFC 5952 prints it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipaddr {

class Addr {
 public:
  bool is4() const { return v4_; }
  bool is6() const { return !v4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4in6() const;
  // The plain IPv4 address behind an IPv4-mapped one (zone dropped); other addresses unchanged.
  Addr unmap() const;
  // 127.0.0.0/8 (also in its mapped form) or ::1.
  bool isLoopback() const;
  const std::string& zone() const { return zone_; }
  // Dotted decimal, "::ffff:a.b.c.d", or compressed lower-case IPv6; "%zone" appended when set.
  std::string text() const;
  // The address as 16 bytes; an IPv4 address in its mapped form.
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  // An IPv4 address as one number in host order (a.b.c.d is a << 24 | … | d); for is4() only.
  uint32_t v4Number() const {
    return (uint32_t(b_[12]) << 24) | (uint32_t(b_[13]) << 16) | (uint32_t(b_[14]) << 8) | b_[15];
  }

 private:
  friend std::optional<Addr> parse(std::string_view s);
  std::array<uint8_t, 16> b_{};
  bool v4_ = false;
  std::string zone_;
};

// The address, or nullopt when `s` is not a literal under the rules above.
std::optional<Addr> parse(std::string_view s);

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port" or "[v6]:port" as Go's net.SplitHostPort splits them; nullopt for a missing port, a
// bare IPv6 address, or misplaced brackets.
std::optional<HostPort> splitHostPort(std::string_view hostport);

}  // namespace ipaddr
