// The relay-client line matching on arbitrary bytes: the cheap pre-filter must never change what
// the four patterns find, and every capture must be dotted-quad text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "peerroute/lines.h"

namespace {

bool dottedQuad(const std::string& s) {
  int dots = 0;
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit) {
      ++dots;
      digit = false;
    } else {
      return false;
    }
  }
  return dots == 3 && digit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto fast = peerroute::detail::capturedAddresses(line, true);
  auto full = peerroute::detail::capturedAddresses(line, false);
  if (fast != full) {
    std::fprintf(stderr, "pre-filter changed the result\n");
    std::abort();
  }
  for (const auto& c : full) {
    if (!dottedQuad(c)) {
      std::fprintf(stderr, "capture is not dotted-quad text\n");
      std::abort();
    }
  }
  return 0;
}
