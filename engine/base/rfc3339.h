#pragma once
// Times as our JSON files carry them: RFC 3339 text, written in UTC with "Z" and up to nine
// fraction digits (trailing zeros dropped), read in any RFC 3339 form. Seconds are kept apart from
// the nanoseconds so that any four-digit year round-trips (0001-01-01 included).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rfc3339 {

struct Time {
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;  // 0..999999999

  static Time now();
  bool operator==(const Time&) const = default;
};

std::string format(const Time& t);
std::optional<Time> parse(std::string_view text);

}  // namespace rfc3339
