/*
 * Parses IP addresses from text, prints them and splits "host:port" strings. An Addr holds 16
 * bytes whichever the family: an IPv4 address sits in the last four behind the ::ffff: prefix, and
 * v4_ tells it from an IPv6 address with the same bytes. parse fills the bytes through parse4 or
 * parse6 and gives up the whole Addr when either refuses, so what they wrote before refusing does
 * not matter.
 */
#include "base/ipaddr.h"

#include <fmt/format.h>

namespace ipaddr {
namespace {

// Four decimal parts of 0..255, each without a leading zero ("010.1.1.1" is refused: some tools
// would read it as octal, so it never counts as an address).
bool parse4(std::string_view s, uint8_t* out) {
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, while "0" by itself passes.
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      // Refuses an empty part: a dot at the start, at the end or right after another.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // pos counts the parts closed by a dot, so "1.2.3" arrives here with 2 and is refused.
  if (pos < 3) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse6(std::string_view s, std::array<uint8_t, 16>& ip) {
  // The byte offset where "::" stood, or -1 while there was none.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      // off is the digit's index, so a fifth digit is refused even when the leading ones are
      // zeros.
      if (off > 3 || acc > 0xFFFF) return false;
    }
    if (off == 0) return false;
    // The digits just read as hex are read again by parse4 as decimal, which works because s has
    // not moved past them. Without "::", exactly six groups (12 bytes) must come first.
    if (off < s.size() && s[off] == '.') {
      // A trailing IPv4 part fills the last four bytes.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parse4(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group must be followed by a colon and something more, so "1:" is refused but "1::" goes
    // on.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // The groups after "::" move to the end and the gap is zeroed. For "1::2", i is 4 and ellipsis
    // 2, so n is 12: bytes 2 and 3 move to 14 and 15, and 2 to 13 become 0. Moving from the back
    // keeps an overlapping move from overwriting bytes still to be copied.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group of zeros
  }
  return true;
}

std::string dotted(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

bool Addr::is4in6() const {
  if (v4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

Addr Addr::unmap() const {
  if (!is4in6()) return *this;
  Addr a = *this;
  // The bytes are already laid out as for IPv4, so only the flag changes.
  a.v4_ = true;
  a.zone_.clear();
  return a;
}

bool Addr::isLoopback() const {
  if (v4_ || is4in6()) return b_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

std::string Addr::text() const {
  if (v4_) return dotted(b_.data() + 12);
  std::string out;
  if (is4in6()) {
    out = "::ffff:" + dotted(b_.data() + 12);
  } else {
    auto group = [&](int k) { return (b_[2 * k] << 8) | b_[2 * k + 1]; };
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int zeroStart = -1, zeroLen = 0;
    for (int k = 0; k < 8; ++k) {
      int j = k;
      while (j < 8 && group(j) == 0) ++j;
      if (j - k >= 2 && j - k > zeroLen) {
        zeroStart = k;
        zeroLen = j - k;
      }
    }
    for (int k = 0; k < 8; ++k) {
      if (k == zeroStart) {
        out += "::";
        // The loop's own increment skips the last group of the run.
        k += zeroLen - 1;
        continue;
      }
      // The group after the run needs no colon, since "::" ends in one. For 2001:db8::1 the run
      // starts at 2 with length 5, so group 7 follows it directly.
      if (k > 0 && k != zeroStart + zeroLen) out += ':';
      out += fmt::format("{:x}", group(k));
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<Addr> parse(std::string_view s) {
  Addr a;
  for (char c : s) {
    if (c == '.') {
      if (!parse4(s, a.b_.data() + 12)) return std::nullopt;
      a.b_[10] = a.b_[11] = 0xFF;
      a.v4_ = true;
      return a;
    }
    if (c == ':') {
      std::string_view body = s;
      if (size_t pct = s.find('%'); pct != std::string_view::npos) {
        body = s.substr(0, pct);
        a.zone_ = std::string(s.substr(pct + 1));
        if (a.zone_.empty()) return std::nullopt;
      }
      if (!parse6(body, a.b_)) return std::nullopt;
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HostPort> splitHostPort(std::string_view hp) {
  // The last colon separates the port, so "[::1]:80" gives "::1" and "80". The port is not
  // checked: it may be empty or not a number.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    // The closing bracket must stand right before that colon, which refuses "[::1]" without a
    // port.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, colon));
    // An IPv6 host without brackets is refused, as its end would be ambiguous.
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  // j and k step past the brackets accepted above, so a further one is refused.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

}  // namespace ipaddr
