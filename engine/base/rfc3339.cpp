/*
 * Converts between Time and RFC 3339 text. When parsing, the fixed 19-character date and time is
 * read first, then fraction() moves a position past the optional fraction, and zone() must match
 * everything that is left, so trailing text makes the parse fail. Formatting works from UTC
 * seconds and needs no offset.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace rfc3339 {
namespace {

using namespace std::chrono;

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view s, size_t pos, size_t width) {
  // A text that ends too early fails here, so dateTime() can ask for fields at fixed positions
  // without checking the length first.
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool expect(std::string_view s, size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

struct Fields {
  int year, month, day, hour, minute, second;
};

std::optional<Fields> dateTime(std::string_view s) {
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (!expect(s, 4, '-') || !expect(s, 7, '-') || !expect(s, 10, 'T') || !expect(s, 13, ':') ||
      !expect(s, 16, ':')) {
    return std::nullopt;
  }
  // Second 60, a leap second, is refused.
  if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Checks the day against the month and leap years: 2023-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  return Fields{*y, *mo, *d, *h, *mi, *se};
}

// ".123" at `pos`: nanoseconds (digits beyond the ninth are dropped); `pos` moves past it.
std::optional<int32_t> fraction(std::string_view s, size_t& pos) {
  if (!expect(s, pos, '.')) return 0;
  size_t start = ++pos;
  int32_t nanos = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
    ++pos;
  }
  size_t n = pos - start;
  if (n == 0) return std::nullopt;
  // Scales to nanoseconds: ".123" has n = 3, so 123 is multiplied by ten six times and becomes
  // 123000000.
  for (size_t i = n; i < 9; ++i) nanos *= 10;
  return nanos;
}

// "Z" or "+hh:mm"/"-hh:mm", the whole rest of the text: the offset east of UTC in seconds.
std::optional<int> zone(std::string_view rest) {
  if (rest == "Z") return 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  auto h = digits(rest, 1, 2), m = digits(rest, 4, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  int offset = *h * 3600 + *m * 60;
  return rest[0] == '-' ? -offset : offset;
}

}  // namespace

Time Time::now() {
  auto ns = time_point_cast<nanoseconds>(system_clock::now());
  // floor, unlike a truncating cast, rounds down before 1970 too, which keeps nanos from going
  // negative.
  auto secs = floor<std::chrono::seconds>(ns);
  return Time{secs, static_cast<int32_t>((ns - secs).count())};
}

std::string format(const Time& t) {
  auto days = floor<std::chrono::days>(t.seconds);
  year_month_day ymd{days};
  hh_mm_ss hms{t.seconds - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then ".005". The
    // trimming stops because nanos is not zero.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<Time> parse(std::string_view text) {
  auto f = dateTime(text);
  if (!f) return std::nullopt;
  // dateTime() succeeded, so the text has at least these 19 characters and substr() below cannot
  // throw.
  size_t pos = 19;
  auto nanos = fraction(text, pos);
  if (!nanos) return std::nullopt;
  auto offset = zone(text.substr(pos));
  if (!offset) return std::nullopt;
  sys_days date{year{f->year} / f->month / f->day};
  sys_seconds local = date + hours{f->hour} + minutes{f->minute} + seconds{f->second};
  // The offset is east of UTC, so it is subtracted: 12:00:00+02:00 is stored as 10:00:00.
  return Time{local - seconds{*offset}, *nanos};
}

}  // namespace rfc3339
