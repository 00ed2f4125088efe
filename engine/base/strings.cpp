/*
 * Reads and rewrites text as UTF-8 without failing on malformed input. The functions that care
 * about characters step through the string with decode(), advancing by the length it returns, and
 * small tables of ranges then classify or map each code point. An invalid byte is a step of length
 * 1, so these loops always move on. Searching, splitting at a separator and joining work on plain
 * bytes. No state is kept between calls.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdint>

namespace str {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length; an invalid byte gives
// 0xFFFD with length 1, so callers can tell it apart by looking at the byte itself.
struct Rune {
  char32_t cp;
  size_t len;
  // Tells a bad byte from a real U+FFFD in the text, which has the same cp but length 3.
  bool valid;
};

// The index must be below s.size(), since the first byte is read without a test.
Rune decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  // The lead byte gives the length. 0x80 to 0xC1 can start no valid sequence (0xC0 and 0xC1 would
  // only spell ASCII in two bytes), so they give 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {0xFFFD, 1, false};
  // The mask keeps the payload bits of the lead byte. For 0xD0 0x96, n is 2, 0xD0 & 0x1F is 0x10,
  // and the loop makes (0x10 << 6) | 0x16 = 0x416.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Two-byte forms need no test here, because lead bytes below 0xC2 are already refused.
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, n, true};
}


bool isSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Lower-case mapping for the scripts our users write in: ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic.
char32_t lowerRune(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp == 0x130) return 'i';  // dotted capital I lower-cases to a plain i, as Go maps it
  if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;
  // Capitals are the odd code points here and the even ones in the ranges before and after: 0x139
  // becomes 0x13A, but 0x100 becomes 0x101.
  if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
  if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) return cp + 1;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0x460 && cp <= 0x4FF && cp % 2 == 0) return cp + 1;
  return cp;
}

// Case folding also maps the final sigma and the long s onto their plain forms.
char32_t foldRune(char32_t cp) {
  if (cp == 0x130) return cp;  // folds to nothing else, although it lower-cases to i
  // Lower-casing first brings the capital sigma 0x3A3 to 0x3C3, the value the final sigma gets
  // below, so all three forms compare equal.
  cp = lowerRune(cp);
  if (cp == 0x3C2) return 0x3C3;
  if (cp == 0x17F) return 's';
  return cp;
}

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFEFF || cp == 0xFFFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return isSpace(cp) ? cp == ' ' : true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max) {
  // from_chars stops quietly at the first character that is not a digit: the whole text must be
  // used. It takes no sign, blank or base prefix for an unsigned type.
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // A number too large for 64 bits is reported through ec; one that fits but exceeds max fails the
  // last test.
  if (text.empty() || ec != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

// The result points into the memory of s and must not outlive it. Text made only of white space
// gives an empty view.
std::string_view trimView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = decode(s, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Walk back to the first byte of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    Rune r = decode(s, k);
    // The sequence must end exactly at end. In "a" 0xC2 0xA0, k goes from 2 to 1, the two bytes
    // decode to 0xA0 and end becomes 1. Without the length test, a blank followed by a stray
    // continuation byte would be cut off together with that byte.
    if (!r.valid || k + r.len != end || !isSpace(r.cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    // The byte itself is written in hex, so 0xFF becomes \xff, while a real U+FFFD is copied as a
    // character.
    if (!r.valid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += r.len;
    char32_t c = r.cp;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      appendUtf8(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      bool wide = c > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

// The result can be shorter than the input (U+0130 takes two bytes, its i one), so offsets into s
// do not carry over.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (r.valid) {
      appendUtf8(out, lowerRune(r.cp));
    } else {
      out += s[i];
    }
    i += r.len;
  }
  return out;
}

// Each string has its own index because equal characters can differ in length: U+017F takes two
// bytes and equals the one-byte s. An invalid byte equals only the same byte.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decode(a, i), rb = decode(b, j);
    if (ra.valid != rb.valid) return false;
    if (ra.valid ? foldRune(ra.cp) != foldRune(rb.cp) : a[i] != b[j]) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Empty pieces are kept, unlike in fields(): "a,,b" split at "," gives "a", "" and "b", and an
// empty s gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    parts.emplace_back(s.substr(start, pos - start));
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string current;
  bool inField = false;
  while (i < s.size()) {
    Rune r = decode(s, i);
    if (r.valid && isSpace(r.cp)) {
      // A moved-from string has unspecified content, hence the clear() before the next field
      // starts.
      if (inField) out.push_back(std::move(current));
      current.clear();
      inField = false;
    } else {
      current.append(s.substr(i, r.len));
      inField = true;
    }
    i += r.len;
  }
  // The last field may have no white space after it to close it.
  if (inField) out.push_back(std::move(current));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

// The reverse of decode(): 0x416 gives 0xC0 | 0x10 and 0x80 | 0x16, the bytes 0xD0 0x96.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace str
