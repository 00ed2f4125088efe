#include "netfix/netfix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/ipaddr.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"

namespace netfix {
namespace {

// A line with its line feed may take up to 64 KiB; reading stops at a longer one.
constexpr size_t kMaxLine = 64 * 1024;

// Reads a file line by line (a "\r" before the "\n" dropped) and stops quietly at a read error or
// an over-long line: what was read so far still counts.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ + 1 > kMaxLine) return std::nullopt;
        return take(nl, nl + 1);
      }
      if (buf_.size() - pos_ >= kMaxLine) return std::nullopt;
      if (eof_) {
        if (pos_ == buf_.size()) return std::nullopt;
        return take(buf_.size(), buf_.size());
      }
      fill();
    }
  }

 private:
  std::string take(size_t end, size_t next) {
    std::string line = buf_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos_ = next;
    return line;
  }

  void fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[8192];
    ssize_t n;
    do {
      n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A read error ends the input like end of file; the unfinished line still counts.
      eof_ = true;
      return;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The nameserver address of one resolver-file line in dotted decimal, or nothing.
std::optional<std::string> nameserverOf(std::string_view line) {
  std::string_view trimmed = str::trimView(line);
  if (!trimmed.starts_with("nameserver")) return std::nullopt;
  auto f = str::fields(trimmed);
  if (f.size() < 2) return std::nullopt;
  auto addr = ipaddr::parse(f[1]);
  if (!addr || !(addr->is4() || addr->is4in6())) return std::nullopt;
  std::string text = addr->unmap().text();
  if (text.starts_with("10.255.") || text.starts_with("10.100.")) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::string> ReadNameservers(const std::string& resolvConf) {
  std::vector<std::string> out;
  int fd = ::open(resolvConf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  LineReader reader(fd);
  while (auto line = reader.next()) {
    auto ns = nameserverOf(*line);
    if (ns && std::find(out.begin(), out.end(), *ns) == out.end()) out.push_back(*ns);
  }
  ::close(fd);
  return out;
}

std::vector<std::string> NameserversIn(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : str::split(text, "\n")) {
    auto ns = nameserverOf(line);
    if (ns && std::find(out.begin(), out.end(), *ns) == out.end()) out.push_back(*ns);
  }
  return out;
}

std::vector<std::string> LANResolvers(const std::string& resolvConf) {
  auto servers = ReadNameservers(resolvConf);
  if (servers.empty()) return {"1.1.1.1", "8.8.8.8"};
  return servers;
}

Status ForceLANResolv(const std::vector<std::string>&) {
  logf("[cli] resolv.conf pin skipped on {} (use WireGuard DNS strip + host pins)", platform::osName());
  return {};
}

}  // namespace netfix
