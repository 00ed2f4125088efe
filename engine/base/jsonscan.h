#pragma once
// A strict JSON reader that hands its events to a handler of the shape nlohmann's SAX parser calls
// (null, boolean, number_integer, number_unsigned, number_float, string, start_object, key,
// end_object, start_array, end_array), several times faster than that parser on large answers.
// It accepts exactly what nlohmann's parser accepts (RFC 8259, UTF-8 checked, no comments) and
// reports numbers the same way: an integer that fits int64 or uint64 as one, any other as a double.
// It does not explain a syntax error: Scan::Syntax asks the caller to run nlohmann's parser for that.
// A handler may also offer keyText and stringText (std::string_view): a member name or string
// without escapes then reaches it as a view into the text, valid during the call, never copied.
// Internal to base/json and the streaming decoders built on it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/strings.h"

namespace jsonscan {

enum class Scan { Done, Stopped, Syntax };  // Stopped: the handler returned false

template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& handler)
      : p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

  Scan run() {
    skipSpace();
    Scan s = value();
    if (s != Scan::Done) return s;
    skipSpace();
    return p_ == end_ ? Scan::Done : Scan::Syntax;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  static Scan ok(bool handled) { return handled ? Scan::Done : Scan::Stopped; }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Containers are read with an explicit loop per level; the handler bounds the depth before the
  // native stack could matter (it refuses nesting past a small cap).
  Scan value() {
    if (p_ == end_) return Scan::Syntax;
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return deliverString([](auto& h, std::string_view view) -> decltype(h.stringText(view)) {
          return h.stringText(view);
        }, [](Handler& h, std::string& text) { return h.string(text); });
      case 't':
        return literal("true") ? ok(h_.boolean(true)) : Scan::Syntax;
      case 'f':
        return literal("false") ? ok(h_.boolean(false)) : Scan::Syntax;
      case 'n':
        return literal("null") ? ok(h_.null()) : Scan::Syntax;
      default:
        return number();
    }
  }

  Scan object() {
    ++p_;
    if (!h_.start_object(static_cast<size_t>(-1))) return Scan::Stopped;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return ok(h_.end_object());
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return Scan::Syntax;
      if (Scan s = key(); s != Scan::Done) return s;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return Scan::Syntax;
      ++p_;
      skipSpace();
      if (Scan s = value(); s != Scan::Done) return s;
      skipSpace();
      if (p_ == end_) return Scan::Syntax;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != '}') return Scan::Syntax;
      ++p_;
      return ok(h_.end_object());
    }
  }

  Scan key() {
    return deliverString([](auto& h, std::string_view view) -> decltype(h.keyText(view)) {
      return h.keyText(view);
    }, [](Handler& h, std::string& text) { return h.key(text); });
  }

  // A string (a value or a member name) read and handed to the handler: as a view into the text
  // where it has no escapes and the handler takes views (`byView` is callable only then), else as
  // the decoded text to `byText`.
  template <class ByView, class ByText>
  Scan deliverString(ByView byView, ByText byText) {
    std::string_view view;
    switch (readString(view)) {
      case Text::Bad:
        return Scan::Syntax;
      case Text::Decoded:
        return ok(byText(h_, text_));
      case Text::InPlace:
        if constexpr (std::is_invocable_v<ByView, Handler&, std::string_view>) {
          return ok(byView(h_, view));
        } else {
          text_.assign(view.data(), view.size());
          return ok(byText(h_, text_));
        }
    }
    return Scan::Syntax;
  }

  Scan array() {
    ++p_;
    if (!h_.start_array(static_cast<size_t>(-1))) return Scan::Stopped;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return ok(h_.end_array());
    }
    for (;;) {
      if (Scan s = value(); s != Scan::Done) return s;
      skipSpace();
      if (p_ == end_) return Scan::Syntax;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != ']') return Scan::Syntax;
      ++p_;
      return ok(h_.end_array());
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  Scan number() {
    const char* start = p_;
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return Scan::Syntax;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return Scan::Syntax;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return Scan::Syntax;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    const char* digits = start + (negative ? 1 : 0);
    if (integral) {
      // Accumulated as unsigned with an overflow check, as nlohmann's lexer reads integers.
      uint64_t v = 0;
      bool overflow = false;
      for (const char* d = digits; d < p_; ++d) {
        unsigned digit = static_cast<unsigned>(*d - '0');
        if (v > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + digit;
      }
      if (!overflow) {
        if (!negative) return ok(h_.number_unsigned(v));
        if (v <= static_cast<uint64_t>(INT64_MAX) + 1) {
          return ok(h_.number_integer(v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                                : -static_cast<int64_t>(v)));
        }
      }
    }
    text_.assign(start, p_);
    double d = std::strtod(text_.c_str(), nullptr);
    if (!std::isfinite(d)) return Scan::Syntax;  // nlohmann refuses it as an overflow
    return ok(h_.number_float(d, text_));
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629: no overlong forms, no
  // surrogates, nothing past U+10FFFF), or 0.
  size_t utf8Length() const {
    auto b = [&](ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto in = [&](ptrdiff_t i, unsigned lo, unsigned hi) { return p_ + i < end_ && b(i) >= lo && b(i) <= hi; };
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // The first byte from p_ on that ends a run of plain characters: a quote, a backslash, a control
  // character or the start of a multi-byte sequence (or end_).
  const char* plainRunEnd() const {
    const char* p = p_;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time: a byte's high bit is set in `stop` where that byte ends the run (bits
    // above the first such byte may be set wrongly; the lowest one is exact).
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end_ - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      uint64_t stop = zeroByte(v ^ (kOnes * '"')) | zeroByte(v ^ (kOnes * '\\')) |
                      ((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh);
      if (stop != 0) return p + (__builtin_ctzll(stop) >> 3);
      p += 8;
    }
#endif
    while (p < end_) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    return p;
  }

  // A string from its opening quote on. Without escapes it stays where it is, `view` (InPlace);
  // with one it is decoded into text_ (Decoded).
  enum class Text { Bad, InPlace, Decoded };
  Text readString(std::string_view& view) {
    const char* start = ++p_;  // past the opening quote
    for (;;) {
      p_ = plainRunEnd();
      if (p_ == end_) return Text::Bad;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        view = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return Text::InPlace;
      }
      if (c < 0x20) return Text::Bad;
      if (c >= 0x80) {
        size_t n = utf8Length();
        if (n == 0) return Text::Bad;
        p_ += n;
        continue;
      }
      // An escape: what came before it is taken as it is, the rest decoded.
      text_.assign(start, static_cast<size_t>(p_ - start));
      return decodeRest(text_) ? Text::Decoded : Text::Bad;
    }
  }

  // Appends the rest of a string, from p_ inside it, to `out`, escapes decoded.
  bool decodeRest(std::string& out) {
    for (;;) {
      // Runs of plain characters are copied at once.
      const char* run = p_;
      p_ = plainRunEnd();
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8Length();
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          str::appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  const char* p_;
  const char* end_;
  Handler& h_;
  std::string text_;
};

template <class Handler>
Scan scan(std::string_view text, Handler& handler) {
  return Reader<Handler>(text, handler).run();
}

}  // namespace jsonscan
