// Parsing time of the JSON shapes that once stalled the engine: one object with many member names
// (quadratic while each name was looked up among those before it), a long key list as the panel
// sends it, and a document nested far past the depth cap (refused before anything deep is built).
// Against the cost of only scanning the same text with nlohmann's parser and no value built.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string wideObject(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::string keyList(int keys) {
  std::string text = "[";
  for (int i = 0; i < keys; ++i) {
    text += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"k" + std::to_string(i) +
            "\",\"vpn_name\":\"\",\"service_name\":\"s\",\"service_type\":\"wg-turn\",\"frozen\":false}";
  }
  return text + "]";
}

std::string deepArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

double millis(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void measure(const char* name, const std::string& text) {
  auto start = Clock::now();
  auto parsed = jsonx::parse(text);
  double ours = millis(start);
  start = Clock::now();
  bool scanned = nlohmann::json::accept(text);
  double scan = millis(start);
  std::printf("%-28s %8.1f ms  (scan only %6.1f ms, ratio %4.1f)  %s\n", name, ours, scan, ours / scan,
              parsed ? "parsed" : parsed.error().message().c_str());
  (void)scanned;
}

}  // namespace

int main() {
  measure("190,000 member names", wideObject(190'000));
  measure("50,000 keys", keyList(50'000));
  measure("100,000 levels deep", deepArrays(100'000));
  std::printf("goal: each within a few times the scan; the deep document refused at once\n");
  return 0;
}
