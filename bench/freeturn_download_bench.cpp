// Peak memory of the relay-client download: a loopback HTTP server sends a body of a given size and
// the engine's downloader stores it. The resident-set peak must not grow with the body: a body under
// the cap is streamed to disk, one over it is cut off at the cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/files.h"
#include "freeturn/ensure.h"

namespace {

long peakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;  // Linux reports KiB
}

// Serves one GET with `size` bytes of body, then closes.
std::thread serveOnce(int listener, size_t size) {
  return std::thread([listener, size] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    (void)::write(c, head.data(), head.size());
    std::string chunk(1 << 20, 'x');
    for (size_t sent = 0; sent < size;) {
      size_t n = std::min(chunk.size(), size - sent);
      ssize_t w = ::write(c, chunk.data(), n);
      if (w <= 0) break;  // the downloader stopped reading at its cap
      sent += static_cast<size_t>(w);
    }
    ::close(c);
  });
}

}  // namespace

int main() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listener, 4);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/client";

  files::TempDir dir("download-bench");
  std::printf("%-12s %-10s %s\n", "body MiB", "outcome", "peak RSS MiB");
  for (size_t mib : {1, 60, 600}) {
    auto server = serveOnce(listener, mib << 20);
    auto got = freeturn::detail::downloadFile(url, dir / "client", std::nullopt);
    server.join();
    std::printf("%-12zu %-10s %ld\n", mib, got ? "stored" : "cut off", peakRSSMiB());
  }
  ::close(listener);
  return 0;
}
